// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setCatalogLocale } from "../i18n";
import type { Block } from "../api/types";
import { useSidePanel } from "../stores/sidepanel";
import { AnswerView } from "./answer_view";
import { Markdown } from "./markdown/markdown";
import { QuestionFiles } from "./question_files";
import { SidePanel } from "./side_panel";

beforeEach(() => setCatalogLocale("zh-CN"));

afterEach(() => {
  cleanup();
  useSidePanel.setState({ openerKey: null, sources: [] });
});

const hit = (url: string, title: string) => ({ type: "web_search_result", url, title, site_name: "Site", snippet: "snip" });

describe("markdown drawing", () => {
  it.each([
    ["strikethrough as text", "a ~~gone~~ b", "p", "a ~~gone~~ b"],
    ["raw html as text, a lone break as a break", "x <b>y</b><br>z", "p", "x <b>y</b>z"],
    ["task items with their marks", "- [x] done\n- [ ] open", "ul", "☑  done□  open"],
    ["an empty heading is dropped", "#\n\ntext", "div", "text"],
  ])("%s", (_n, md, sel, text) => {
    const { container } = render(<Markdown text={md} />);
    expect(container.querySelector(`.rd-md ${sel === "div" ? "" : sel}`.trim())?.textContent).toBe(text);
    expect(container.querySelector("del, s, h1, b")).toBeNull();
  });

  it("draws only safe links, in a new tab without referrer, and images as links", () => {
    const { container } = render(<Markdown text={"[ok](example.com) [bad](javascript:alert(1)) [top](#x) [m](mailto:a@b.c) ![pic](https://img.example/p.png)"} />);
    const links = [...container.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href"), a.target, a.rel]);
    expect(links).toEqual([
      ["ok", "https://example.com/", "_blank", "noopener noreferrer"],
      ["m", "mailto:a@b.c", "_blank", "noopener noreferrer"],
      ["https://img.example/p.png", "https://img.example/p.png", "_blank", "noopener noreferrer"],
    ]);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain("bad");
  });

  it("fills short table rows and keeps an ordered list's start", () => {
    const { container } = render(<Markdown text={"|a|b|c|\n|-|-|-|\n|1|\n\n3. three\n4. four"} />);
    expect([...container.querySelectorAll("tbody tr td")].length).toBe(3);
    expect(container.querySelector("ol")?.getAttribute("start")).toBe("3");
  });

  it("shows a diagram block with its switch and a code block with its banner", () => {
    const { container, getByText } = render(<Markdown text={"```Mermaid\ngraph TD\n```\n\n```\nplain\n```"} />);
    expect(container.querySelector(".rd-mermaid .rd-mermaid-status")?.textContent).toBe("图表绘制中…");
    fireEvent.click(getByText("代码"));
    expect(container.querySelector(".rd-mermaid-code")?.textContent).toBe("graph TD");
    expect(container.querySelector(".rd-code .rd-code-lang")?.textContent).toBe("text");
  });

  it("shows raw formulas until the typesetter is loaded", () => {
    const { container } = render(<Markdown text={"$$\na^2\n$$"} />);
    expect(container.querySelector("p.rd-math-raw")?.textContent).toBe("a^2");
  });
});

describe("answer view", () => {
  const blocks: Block[] = [
    { type: "thinking", thinking: "plan [x](https://x.com)", elapsedSeconds: 3 },
    { type: "server_tool_use", id: "s1", kind: "search", input: { action: "search", queries: ["q"] } },
    { type: "web_search_tool_result", tool_use_id: "s1", content: [hit("https://a.com", "A"), hit("https://b.com", "B")] },
    { type: "text", text: "Answer.", citations: [{ url: "https://b.com" }] },
  ];

  it("draws header, steps, citations and the search summary, and toggles the side panel", () => {
    const { container, getByText } = render(<AnswerView blocks={blocks} status="done" messageKey="m1" thinking />);
    expect(container.querySelector(".rd-title")?.textContent).toContain("已思考（用时 3 秒）");
    // Links are off in thinking.
    expect(container.querySelector(".rd-thinking a")).toBeNull();
    expect(container.querySelector(".rd-body .rd-cite-chip")?.textContent).toBe("2");
    expect(container.querySelector(".rd-body .rd-cite-chip")?.getAttribute("href")).toBe("https://b.com/");
    fireEvent.click(getByText("参考了 2 个网页"));
    expect(useSidePanel.getState().openerKey).toBe("m1:summary");
    const panel = render(<SidePanel />);
    expect([...panel.container.querySelectorAll(".rd-card-title")].map((e) => e.textContent)).toEqual(["A", "B"]);
    act(() => {
      fireEvent.click(getByText("参考了 2 个网页"));
    });
    expect(useSidePanel.getState().openerKey).toBeNull();
    fireEvent.click(getByText("已思考（用时 3 秒）"));
    expect(container.querySelector(".rd-steps")).toBeNull();
  });

  it("shows a refusal without header and with the refusal notice", () => {
    const { container } = render(<AnswerView blocks={[{ type: "thinking", thinking: "hmm" }]} status="done" stopReason="refusal" messageKey="m2" thinking />);
    expect(container.querySelector(".rd-header")).toBeNull();
    expect(container.querySelector(".rd-refusal")?.textContent).toBe("抱歉，这个问题我无法回答。");
  });

  it("shows the waiting dots while nothing has arrived and hides the actions while streaming", () => {
    const { container, rerender } = render(<AnswerView blocks={[]} status="pending" messageKey="m3" actions={<span className="acts" />} />);
    expect(container.querySelector(".rd-dots")).not.toBeNull();
    expect(container.querySelector(".acts")).toBeNull();
    rerender(<AnswerView blocks={[{ type: "text", text: "hi" }]} status="done" messageKey="m3" actions={<span className="acts" />} />);
    expect(container.querySelector(".rd-dots")).toBeNull();
    expect(container.querySelector(".acts")).not.toBeNull();
  });

  it("says a failed search was stopped in a stopped answer", () => {
    const b: Block[] = [{ type: "server_tool_use", id: "s", kind: "search", input: { action: "search", query: "q" } }];
    const stopped = render(<AnswerView blocks={b} status="stopped" messageKey="m4" />);
    expect(stopped.container.querySelector(".rd-failed")?.textContent).toBe("搜索已停止");
    cleanup();
    const failed = render(<AnswerView blocks={b} status="done" messageKey="m4" />);
    expect(failed.container.querySelector(".rd-failed")?.textContent).toBe("搜索失败");
  });
});

describe("question files", () => {
  it("draws image thumbnails from the attachment route, a placeholder on failure, and file cards", () => {
    const { container } = render(
      <QuestionFiles
        files={[
          { id: "im 1", name: "cat.png", mime: "image/png", size: 10, isImage: true },
          { id: "f1", name: "report.pdf", mime: "application/pdf", size: 2.5 * 1024 * 1024 },
          { name: "lost.jpg", mime: "", size: 1, isImage: true },
        ]}
      />,
    );
    const img = container.querySelector("img")!;
    expect(img.getAttribute("src")).toBe("/api/attachments/im%201");
    expect(container.querySelector(".rd-file-meta")?.textContent).toBe("PDF2.5 MB");
    expect(container.querySelectorAll(".rd-thumb-broken").length).toBe(1);
    fireEvent.error(img);
    expect(container.querySelectorAll(".rd-thumb-broken").length).toBe(2);
  });
});
