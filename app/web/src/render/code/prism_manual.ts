// Read by the highlighter's core when it starts (see prism_core.ts).
(globalThis as { Prism?: unknown }).Prism = { manual: true, disableWorkerMessageHandler: true };
export {};
