import { defaultLocale, loadingNotice } from "./locale";

// Start page of the client: the product name and a one-line status notice.
export function App() {
  const locale = defaultLocale(navigator.language);
  return (
    <main className="start">
      <h1 className="start-title">tessiv</h1>
      <p className="start-notice">{loadingNotice(locale)}</p>
    </main>
  );
}
