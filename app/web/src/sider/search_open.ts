// Opening a search hit: its conversation becomes the open one; a hit inside
// a turn also has the versions leading to that turn chosen and asks the
// chat view to scroll to it and flash the searched words (the jump request
// of the search store, carried out by chat/jump_to_turn.ts).
import type { SearchHit } from "../api/search";
import { showTurn } from "../chat/chat_actions";
import { queryTerms } from "../chat/term_highlight";
import { questionId } from "../session/convert";
import { useApp } from "../stores/app";
import { setActive } from "../stores/app_actions";
import { requestJump } from "../stores/search";

// How long opening waits for the turn to reach the cached session.
const TURN_WAIT_MS = 10_000;

let opening = 0;

export async function openSearchHit(hit: SearchHit, query: string): Promise<void> {
  const mine = ++opening;
  const { sessionId, turnId } = hit;
  requestJump(turnId && hit.where !== "title" ? { sessionId, turnId, where: hit.where, terms: queryTerms(query) } : null);
  await setActive(sessionId);
  if (!turnId || hit.where === "title") return;
  const found = await cachedTurn(sessionId, turnId, () => mine === opening && useApp.getState().activeId === sessionId);
  if (found) await showTurn(sessionId, turnId);
}

// Resolves true once the cached session holds the turn, false when
// `current` turns false (another hit or session was opened) or after
// TURN_WAIT_MS (the turn is gone).
function cachedTurn(sessionId: string, turnId: string, current: () => boolean): Promise<boolean> {
  const id = questionId(turnId);
  const has = () => useApp.getState().sessionCache[sessionId]?.messages.some((m) => m.id === id) ?? false;
  return new Promise((resolve) => {
    if (!current()) return resolve(false);
    if (has()) return resolve(true);
    const done = (v: boolean) => {
      clearTimeout(timer);
      unsubscribe();
      resolve(v);
    };
    const timer = setTimeout(() => done(false), TURN_WAIT_MS);
    const unsubscribe = useApp.subscribe(() => {
      if (!current()) done(false);
      else if (has()) done(true);
    });
  });
}
