// Read-aloud as the chat view uses it: stopping on edit and regenerate.
// The button itself is the voice unit's ReadAloudButton.
export { stopReadAloud, toggleReadAloud } from "../voice/read_aloud";
