import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app";
import { warmUpMarkdown } from "./render/prepare";
import { loadSnapshot, prepareDocument, watchMobileShare } from "./startup";
import { guardFileDrops } from "./ui/drop_guard";
import "./app.css";

guardFileDrops();
prepareDocument();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

void loadSnapshot();
watchMobileShare();
// While the snapshot and the session in the address load.
setTimeout(warmUpMarkdown, 0);
