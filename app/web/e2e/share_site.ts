// The fake share site (testsupport/fake_share_server) as a process for the
// browser tests: the program fetches share content from it once its
// dev_share_base_url names the site's URL.

import { binaries, Proc, waitFor } from "./harness";

export interface ShareSite {
  url: string; // http://127.0.0.1:<port>
  // Sets the JSON answer for a share id.
  put(id: string, envelope: unknown): Promise<void>;
  stop(): Promise<void>;
}

export async function startShareSite(): Promise<ShareSite> {
  const proc = new Proc(binaries().fakeShare, []);
  const url: string = await waitFor(
    () => proc.output.split("\n").find((l) => l.startsWith("http://")) ?? "",
    10_000,
    "the fake share site to print its URL",
  ).catch((e) => {
    throw new Error(`${String(e)}\n${proc.output}`);
  });
  return {
    url,
    put: async (id, envelope) => {
      const res = await fetch(`${url}/_shares/${encodeURIComponent(id)}`, { method: "PUT", body: JSON.stringify(envelope) });
      if (!res.ok) throw new Error(`put share ${id}: ${res.status}`);
    },
    stop: () => proc.stop(),
  };
}

// The site's answer around a shared conversation.
export function envelope(title: string, messages: unknown[]): unknown {
  return { code: 0, msg: "", data: { biz_code: 0, biz_msg: "", biz_data: { title, messages } } };
}
