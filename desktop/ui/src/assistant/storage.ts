// Local storage that tolerates a storage which refuses: reads fall back to the default, writes
// are dropped.

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string | null) {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    /* storage refused */
  }
}

// A stored decimal number, else `fallback`.
export function readNumber(key: string, fallback: number): number {
  const text = readStored(key);
  if (text === null || text.trim() === '') return fallback;
  const n = Number(text);
  return Number.isFinite(n) ? n : fallback;
}

export type ConversationEntry = { question: string; answer: string; citations: string[] };

// The stored conversation: entries without a text question, a text answer or a list of
// citations are dropped; unreadable content is an empty conversation.
export function readConversation(key: string | undefined): ConversationEntry[] {
  if (!key) return [];
  try {
    const data = JSON.parse(readStored(key) ?? '[]');
    if (!Array.isArray(data)) return [];
    return data
      .filter((e) => e && typeof e.question === 'string' && typeof e.answer === 'string' && Array.isArray(e.citations))
      .map((e) => ({ question: e.question, answer: e.answer, citations: e.citations.map(String) }));
  } catch {
    return [];
  }
}
