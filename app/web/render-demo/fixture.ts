// Answers for the rendering check and the rendering benchmark: a rich
// answer with every kind of step and content (including hostile content
// that must stay inert), a streaming diagram cut mid-line, and a long answer
// of a fixed size.
import type { AttachmentRef, Block } from "../src/api/types";

const hit = (url: string, title: string, site: string, snippet: string, page_age?: string, site_icon?: string) => ({
  type: "web_search_result",
  url,
  title,
  site_name: site,
  snippet,
  page_age,
  site_icon,
  encrypted_content: "",
});

export const richQuestion: { text: string; files: AttachmentRef[] } = {
  text: "Explain the energy of a photon,\nwith a diagram please.",
  files: [
    { id: "img-missing", name: "sketch.png", mime: "image/png", size: 48213, isImage: true },
    { id: "doc-1", name: "notes.pdf", mime: "application/pdf", size: 2.4 * 1024 * 1024 },
    { id: "doc-2", name: "data.xlsx", mime: "application/vnd.ms-excel", size: 913 },
  ],
};

const answerText = `## Photon energy

The energy of a photon is proportional to its frequency: $E = h\\nu$, and with \\(c = \\lambda \\nu\\) it becomes

$$
E = \\frac{hc}{\\lambda}
$$

This is the Planck relation.

| Colour | Wavelength (nm) | Energy (eV) |
|:--|--:|--:|
| Red | 700 | 1.77 |
| Green | 530 | 2.34 |
| Violet | 400 |

Water forms as \\(\\ce{2H2 + O2 -> 2H2O}\\), and the display form works too:

\\[
\\int_0^\\infty e^{-x^2}\\,dx = \\frac{\\sqrt{\\pi}}{2}
\\]

\`\`\`python
def photon_energy(wavelength_nm: float) -> float:
    """Energy in eV."""
    return 1239.84 / wavelength_nm  # hc in eV·nm
\`\`\`

\`\`\`mermaid
graph LR
  A[Light source] -->|emits| B(Photon)
  B --> C{Absorbed?}
  C -->|yes| D[Electron excited]
  C -->|no| E[Transmitted]
\`\`\`

- [x] frequency relation
- [ ] ~~quantum field theory~~
1. first
2. second

Hostile content stays inert: <script>window.__pwned = 1</script> <img src="https://evil.example/raw.png" onerror="window.__pwned=2">
![remote picture](https://evil.example/picture.png) [a script link](javascript:window.__pwned=3) [a plain link](example.org/page)
Math cannot link either: $\\href{javascript:alert(1)}{click}$ $\\includegraphics{https://evil.example/k.png}$

\`\`\`mermaid
graph TD
  X["<img src='https://evil.example/m.png'>"] --> Y
  style Y fill:#f9f,stroke:#333
  click Y "javascript:window.__pwned=4"
\`\`\`
`;

export const richAnswer: Block[] = [
  { type: "thinking", thinking: "The user wants **E = hν**. See [a source](https://ex.com) — links are plain text here.", elapsedSeconds: 4.2 },
  { type: "server_tool_use", id: "s1", name: "vantrel_web_search", kind: "search", input: { action: "search", query: "photon energy", queries: ["photon energy", "planck relation"] } },
  {
    type: "web_search_tool_result",
    tool_use_id: "s1",
    kind: "search",
    content: [
      hit("https://physics.example.edu/photon", "Photon energy and the Planck relation", "Physics Dept.", "The energy of a photon depends only on its frequency.", "2024-03-18"),
      hit("https://www.encyclo.example.org/wiki/Photon", "Photon", "", "A photon is an elementary particle, the quantum of the electromagnetic field.", undefined, "https://evil.example/icon.png"),
      hit("https://news.example.com/light", "Why violet light carries more energy", "Example News", "Shorter wavelengths mean higher energies.", "1717000000"),
    ],
  },
  { type: "thinking", thinking: "Now open the first page.", elapsedSeconds: 0.2 },
  { type: "server_tool_use", id: "o1", kind: "deep_search", input: { action: "open_page", url: "https://physics.example.edu/photon" } },
  { type: "web_fetch_tool_result", tool_use_id: "o1", kind: "deep_search", content: { type: "web_fetch_result", url: "https://physics.example.edu/photon", content: { type: "document", title: "Photon energy and the Planck relation" } } },
  { type: "server_tool_use", id: "o2", kind: "deep_search", input: { action: "open_page", url: "https://down.example.net/x" } },
  { type: "web_fetch_tool_result", tool_use_id: "o2", kind: "deep_search", content: { type: "web_fetch_tool_result_error", error_code: "unavailable" } },
  { type: "server_tool_use", id: "f1", kind: "deep_search", input: { action: "find_in_page", url: "", pattern: "Planck constant" } },
  { type: "web_fetch_tool_result", tool_use_id: "f1", kind: "deep_search", content: { type: "web_fetch_result", url: "", content: { type: "document", title: null } } },
  { type: "text", text: answerText.slice(0, answerText.indexOf("$$")), citations: [{ type: "web_search_result_location", url: "https://physics.example.edu/photon", title: "x" }] },
  { type: "text", text: answerText.slice(answerText.indexOf("$$"), answerText.indexOf("| Colour")), citations: [{ url: "https://www.encyclo.example.org/wiki/Photon" }, { url: "https://news.example.com/light" }] },
  { type: "text", text: answerText.slice(answerText.indexOf("| Colour")) },
];

// A diagram still streaming, cut in the middle of its last line.
export const streamingDiagram: Block[] = [{ type: "text", text: "Drawing:\n\n```mermaid\ngraph TD\n  A[Start] --> B[Middle]\n  B --> C[En" }];

// A long answer: about 20,000 characters with 50 citations, 10 code blocks
// and 5 display formulas.
export function benchAnswer(): Block[] {
  const results = Array.from({ length: 50 }, (_, i) => hit(`https://site${i}.example.com/a/${i}`, `Source number ${i}`, `Site ${i}`, `Snippet of source ${i}.`, "2024-01-01"));
  const blocks: Block[] = [
    { type: "server_tool_use", id: "b1", kind: "search", input: { action: "search", queries: ["bench"] } },
    { type: "web_search_tool_result", tool_use_id: "b1", content: results },
  ];
  const langs = ["python", "typescript", "cpp", "go", "rust", "java", "bash", "sql", "json", "yaml"];
  let size = 0;
  for (let i = 0; i < 50; i++) {
    // The cited sentence is a block of its own, as the service sends them;
    // formulas and code follow in uncited blocks.
    let text = `### Section ${i + 1}\n\nThis paragraph explains point ${i + 1} in **some** detail, with *emphasis*, \`inline code\` and a [link](https://docs.example.com/${i}). `;
    text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. ".repeat(2);
    blocks.push({ type: "text", text, citations: [{ type: "web_search_result_location", url: results[i]!.url, title: results[i]!.title }] });
    let extra = "\n\n";
    if (i % 10 === 0) extra += `$$\n\\sum_{k=1}^{${i + 10}} \\frac{1}{k^2} \\approx \\frac{\\pi^2}{6} - \\frac{1}{${i + 10}}\n$$\n\n`;
    if (i % 5 === 2) {
      const lang = langs[(i - 2) / 5]!;
      extra += `\`\`\`${lang}\n// example ${i}\nfunction f${i}(x) { return x * ${i} + "text"; }\nconst values = [1, 2, 3].map((v) => f${i}(v));\n\`\`\`\n\n`;
    }
    blocks.push({ type: "text", text: extra });
    size += text.length + extra.length;
  }
  while (size < 20000) {
    const text = "- a list item with some words to fill the answer up to its size\n";
    size += text.length;
    blocks.push({ type: "text", text });
  }
  return blocks;
}
