// The composer mounted under the chat view and the new-chat view. The one
// place that chooses it (FallbackComposer in ./fallback_composer is the
// minimal stand-in with the same props).
export { Composer } from "../composer";
