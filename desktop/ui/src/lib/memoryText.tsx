// Memories as a person reads them: their first words, who wrote them, and a link that opens them.
// Memories named only by id (findings, live events) are fetched once and kept for the page's life.
import { useEffect, useRef, useState } from 'react';
import { Link } from 'react-router-dom';
import { TypeBadge } from '../components/ui';
import { inBatches } from './batches';
import { api } from './engine';

export type MemoryLike = { id: string; content?: string; memory_type?: string; project_id?: string | null; source_agent?: string; is_archived?: boolean };

// The first line of an execution report is the same fixed header on every one of them.
const EXECUTION_HEADER = 'Operational execution memory';

// The line that tells a memory from the others: its first line, or for an execution report the
// task it ran and how that ended ("Fix the login test — fail").
export function headline(content: string | undefined | null): string {
  const lines = String(content ?? '').split('\n');
  if (lines[0].trim() !== EXECUTION_HEADER) return lines[0];
  const member = (name: string) => lines.find((l) => l.startsWith(`${name}: `))?.slice(name.length + 2).trim() ?? '';
  const summary = member('Summary');
  const status = member('Status');
  if (!summary && !status) return lines[0];
  return [summary || 'execution', status].filter(Boolean).join(' — ');
}

// The first words of a memory's content, on one line.
export function firstWords(content: string | undefined | null, max = 90): string {
  const text = String(content ?? '');
  const line = (text.startsWith(EXECUTION_HEADER) ? headline(text) : text).replace(/\s+/g, ' ').trim();
  if (line.length <= max) return line;
  const cut = line.slice(0, max);
  const space = cut.lastIndexOf(' ');
  return `${(space > max * 0.6 ? cut.slice(0, space) : cut).trimEnd()}…`;
}

// A writer name as stored with a memory, in words: the engine names callers that give no agent
// name after the road they came by.
export function writerLabel(source: string | undefined | null): string {
  if (!source) return 'unknown writer';
  if (source === 'rest-api') return 'unnamed API caller';
  if (source === 'hook') return 'agent hook';
  return source;
}

const known = new Map<string, MemoryLike | null>();
const pending = new Map<string, Promise<void>>();
// Ids asked for within this time are looked up together.
const GATHER_MS = 250;
const GATHER_MAX_MS = 2000;
const NEWEST_PAGE_MAX = 200;
const NEWER_WRITES_ROOM = 100;

async function fetchOne(id: string) {
  try {
    const answer = await api.post('/api/v1/get', { memory_id: id, include_archived: true });
    known.set(id, answer?.memory ?? null);
  } catch {
    // Not known now; a later render asks again.
  }
}

// Remembers memories that a list route already gave, so they need no fetch of their own.
export function rememberMemories(list: MemoryLike[]) {
  for (const m of list) if (m?.id && typeof m.content === 'string') known.set(m.id, m);
}

// Looks up `missing`: with `newest`, first in one page of the newest memories (where memories
// just written are), then each one still missing by itself, a few at a time.
async function lookUp(missing: string[], newest: boolean) {
  if (newest) {
    try {
      // Writes that land while the ids gather push the ones asked for down the newest page:
      // leave room for a burst behind them.
      const size = Math.min(NEWEST_PAGE_MAX, missing.length + NEWER_WRITES_ROOM);
      rememberMemories((await api.get(`/api/v1/memories?page=1&page_size=${size}`)).memories ?? []);
    } catch {
      // Each is asked for below.
    }
  }
  await inBatches(missing.filter((id) => !known.has(id)), (id) => {
    if (!pending.has(id)) pending.set(id, fetchOne(id).finally(() => pending.delete(id)));
    return pending.get(id)!;
  });
}

// The memories named by `ids`, looked up when not known yet, gathered over a short while so that
// a burst of new ids costs one look-up. `newest`: the ids are mostly of memories just written (the
// live feed). A memory that no longer exists maps to null.
export function useMemoryTexts(ids: string[], { newest = false } = {}): Map<string, MemoryLike | null> {
  const [, setVersion] = useState(0);
  const firstWait = useRef(0);
  const key = ids.join(',');
  useEffect(() => {
    let stopped = false;
    const missing = ids.filter((id) => !known.has(id));
    if (missing.length === 0) {
      firstWait.current = 0;
      return;
    }
    const now = Date.now();
    if (!firstWait.current) firstWait.current = now;
    const timer = window.setTimeout(async () => {
      firstWait.current = 0;
      await lookUp(missing, newest);
      if (!stopped) setVersion((v) => v + 1);
    }, Math.max(0, Math.min(GATHER_MS, firstWait.current + GATHER_MAX_MS - now)));
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  const out = new Map<string, MemoryLike | null>();
  for (const id of ids) if (known.has(id)) out.set(id, known.get(id)!);
  return out;
}

// One memory as a link: its type and first words (its id's first characters until it is known).
export function MemoryLink({ id, memory, showType = true }: { id: string; memory?: MemoryLike | null; showType?: boolean }) {
  const text = memory === undefined ? `memory ${id.slice(0, 8)}…` : memory === null ? 'a memory that no longer exists' : firstWords(memory.content) || '(empty memory)';
  return (
    <span className="inline-flex min-w-0 max-w-full items-baseline gap-1.5">
      {showType && memory?.memory_type && <TypeBadge type={memory.memory_type} />}
      <Link dir="auto" className="truncate text-indigo-600 hover:underline dark:text-indigo-400" to={`/memories?id=${encodeURIComponent(id)}`} title={memory?.content ?? id} data-memory-link={id}>
        {text}
      </Link>
      {memory?.is_archived && <span className="shrink-0 whitespace-nowrap text-xs muted">(archived)</span>}
    </span>
  );
}
