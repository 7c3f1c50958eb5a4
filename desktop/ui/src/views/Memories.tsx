// Find memories (newest first, or ranked by meaning: the best matches, or every match page by
// page), read one, share or archive it, and remember a new one.
import { ArrowDown, ArrowUpDown, Copy, Plus, Share2, Trash2 } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { Link, useSearchParams } from 'react-router-dom';
import { Drawer, ErrorBox, FUTURE_MARK, ImportanceBar, Notice, Skeleton, TypeBadge, ago, inFuture, useConfirm, when } from '../components/ui';
import { MEMORY_TYPES, api, memoryUri } from '../lib/engine';
import { MODEL_NEEDED_TEXT, useEngineState } from '../lib/engineState';
import { MEMORY_CHANGE_EVENTS, useLive, useSettledEvents } from '../lib/live';
import { MemoryLink, headline, rememberMemories, writerLabel } from '../lib/memoryText';
import { DEFAULT_PROJECT_ID, useProjects } from '../lib/projects';
import { useAction, useAsync } from '../lib/useAsync';

type Memory = Record<string, any>;
type Mode = 'browse' | 'search' | 'recall';
// What became of a row shown since it was read: archived or deleted (by any route), or replaced by
// a newer memory that names it in `supersedes` (the write path archives the memory it replaces).
type Gone = 'archived' | 'deleted' | 'replaced';
const GONE_EVENTS: Record<string, Gone> = { memory_archived: 'archived', memory_deleted: 'deleted' };
const createdAt = (m: Memory) => Date.parse(String(m.created_at)) || 0;

type Filters = { memory_type: string; source_agent: string; tags: string; min_importance: string; from: string; to: string; include_archived: boolean };
const NO_FILTERS: Filters = { memory_type: '', source_agent: '', tags: '', min_importance: '', from: '', to: '', include_archived: false };

function filterBody(f: Filters, project: string) {
  const filter: Record<string, unknown> = {};
  if (project) filter.project_id = project;
  if (f.memory_type) filter.memory_type = f.memory_type;
  if (f.source_agent.trim()) filter.source_agent = f.source_agent.trim();
  const tags = f.tags.split(',').map((t) => t.trim()).filter(Boolean);
  if (tags.length) filter.tags = tags;
  if (f.min_importance !== '') filter.min_importance = Number(f.min_importance);
  if (f.from || f.to) filter.date_range = { from_date: f.from || '0001-01-01', to_date: f.to || '9999-12-31' };
  if (f.include_archived) filter.include_archived = true;
  return Object.keys(filter).length ? filter : undefined;
}

const PAGE_SIZE = 50;
// The longest chain of replaced memories the drawer walks.
const HISTORY_MAX = 50;
// The list counts as read from its top while the view is scrolled less than this.
const AT_TOP_PX = 8;

// Which columns a narrow table leaves out (their values move under the content's first line), so
// that the content keeps a readable width down to the smallest window.
const COLUMN_ONLY = { importance: 'hidden @[56rem]:table-cell', tags: 'hidden @[64rem]:table-cell', names: 'hidden @[48rem]:table-cell' };
const COLUMNS: { key?: string; label: string; only?: string }[] = [
  { key: 'type', label: 'Type' },
  { label: 'Content' },
  { key: 'importance', label: 'Importance', only: COLUMN_ONLY.importance },
  { label: 'Tags', only: COLUMN_ONLY.tags },
  { label: 'Project', only: COLUMN_ONLY.names },
  { label: 'Written by', only: COLUMN_ONLY.names },
  { key: 'age', label: 'Age' },
  { key: 'access', label: 'Used' },
];
const SORTS: Record<string, (a: Memory, b: Memory) => number> = {
  age: (a, b) => String(b.created_at).localeCompare(String(a.created_at)),
  importance: (a, b) => b.importance - a.importance,
  access: (a, b) => (b.access_count ?? 0) - (a.access_count ?? 0),
  type: (a, b) => String(a.memory_type).localeCompare(String(b.memory_type)),
  score: (a, b) => (b.score ?? 0) - (a.score ?? 0),
};

// A memory's age in the table, in a box of one width whatever it says, so that the Age column
// never takes the content's room: how long ago, or its day and "in the future" on a line of its own.
function Age({ iso }: { iso: string }) {
  if (!inFuture(iso)) return <div className="w-20 whitespace-nowrap">{ago(iso)}</div>;
  const day = new Date(Date.parse(iso)).toLocaleDateString(undefined, { dateStyle: 'medium' });
  return <div className="w-20" data-testid="age-future">{day}<div>{FUTURE_MARK}</div></div>;
}

function RememberForm({ onDone }: { onDone: (id: string) => void }) {
  const { projects, selected, refresh } = useProjects();
  const [content, setContent] = useState('');
  const [type, setType] = useState('fact');
  const [importance, setImportance] = useState(0.5);
  const [tags, setTags] = useState('');
  const engine = useEngineState();
  // The default project is named by leaving the name empty.
  const [project, setProject] = useState(selected === DEFAULT_PROJECT_ID ? '' : projects.find((p) => p.id === selected)?.name ?? '');
  const [result, setResult] = useState<Memory | null>(null);
  const save = useAction(async () => {
    const body: Record<string, unknown> = { content, type, importance };
    if (project.trim()) body.project = project.trim();
    const t = tags.split(',').map((x) => x.trim()).filter(Boolean);
    if (t.length) body.tags = t;
    let answer;
    try {
      answer = await api.post('/api/v1/remember', body);
    } catch (e) {
      // The engine stores nothing without an embedding from the local-model service.
      if ((e as { status?: number }).status === 503) throw new Error(`${MODEL_NEEDED_TEXT} (${(e as Error).message})`);
      throw e;
    }
    setResult(answer);
    refresh();
    return answer;
  });
  return (
    <form className="space-y-3" onSubmit={async (e) => { e.preventDefault(); const a = await save.run(); if (a) onDone(a.id); }}>
      <div>
        <label className="label" htmlFor="remember-content">Content</label>
        <textarea id="remember-content" className="input h-32" value={content} onChange={(e) => setContent(e.target.value)} required />
      </div>
      <div className="grid grid-cols-2 gap-3">
        <div>
          <label className="label" htmlFor="remember-type">Type</label>
          <select id="remember-type" className="input" value={type} onChange={(e) => setType(e.target.value)}>
            {MEMORY_TYPES.map((t) => <option key={t}>{t}</option>)}
          </select>
        </div>
        <div>
          <label className="label" htmlFor="remember-importance">Importance {importance.toFixed(2)}</label>
          <input id="remember-importance" type="range" min={0} max={1} step={0.05} className="w-full" value={importance} onChange={(e) => setImportance(Number(e.target.value))} />
        </div>
        <div>
          <label className="label" htmlFor="remember-tags">Tags (comma-separated)</label>
          <input id="remember-tags" className="input" value={tags} onChange={(e) => setTags(e.target.value)} />
        </div>
        <div>
          <label className="label" htmlFor="remember-project">Project name</label>
          <input id="remember-project" className="input" list="project-names" value={project} onChange={(e) => setProject(e.target.value)} placeholder="default project" />
          <datalist id="project-names">{projects.map((p) => <option key={p.id} value={p.name} />)}</datalist>
        </div>
      </div>
      {engine.modelDown && !save.error && <p className="rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-sm text-amber-900 dark:border-amber-900 dark:bg-amber-950/40 dark:text-amber-200" data-testid="remember-model-down">{MODEL_NEEDED_TEXT}</p>}
      <ErrorBox message={save.error} />
      {result && (
        <Notice>
          {result.duplicate ? 'Already remembered' : 'Remembered'} as a {result.memory_type}{project.trim() ? ` in ${project.trim()}` : ''}.{' '}
          <Link className="underline" to={`/memories?id=${encodeURIComponent(result.id)}`}>Open it</Link>
          {result.secrets_stripped && <strong> — secrets were redacted before storing</strong>}
        </Notice>
      )}
      <button className="btn btn-primary" disabled={save.running || !content.trim()}>Remember</button>
    </form>
  );
}

function MemoryDetail({ id, onClose, onChanged }: { id: string; onClose: () => void; onChanged: () => void }) {
  const { nameOf } = useProjects();
  const memory = useAsync(() => api.post('/api/v1/get', { memory_id: id, include_archived: true }), [id]);
  const [agents, setAgents] = useState('');
  const [notice, setNotice] = useState('');
  const { ask, dialog } = useConfirm();
  const share = useAction(async () => {
    const targets = agents.split(',').map((a) => a.trim()).filter(Boolean);
    const answer = await api.post('/api/v1/share', { memory_id: id, target_agents: targets });
    setNotice(answer.shared_with.length ? `Shared with ${answer.shared_with.join(', ')}` : 'No active agent to share with');
  });
  const archive = useAction(async () => {
    const answer = await api.post('/api/v1/forget', { memory_id: id });
    setNotice(answer.success ? '1 memory archived' : 'Nothing archived');
    memory.reload();
    onChanged();
  });
  const m: Memory | undefined = memory.data?.memory;
  // The chain of memories this one replaced, newest first, each record read by its id for the
  // `supersedes` it names (archived ones included), whatever their age.
  const history = useAsync(async () => {
    const chain: { id: string; memory: Memory | null }[] = [];
    const seen = new Set([id]);
    for (let next = m?.supersedes; next && !seen.has(next) && chain.length < HISTORY_MAX; ) {
      seen.add(next);
      const found: Memory | null = (await api.post('/api/v1/get', { memory_id: next, include_archived: true }))?.memory ?? null;
      chain.push({ id: next, memory: found });
      next = found?.supersedes;
    }
    rememberMemories(chain.flatMap((c) => (c.memory ? [c.memory as any] : [])));
    return chain;
  }, [id, m?.supersedes]);
  const replaced = history.data ?? [];
  return (
    <Drawer title="Memory" onClose={onClose}>
      {dialog}
      <ErrorBox message={memory.error || share.error || archive.error} />
      {notice && <Notice>{notice}</Notice>}
      {memory.loading && !memory.data ? <Skeleton rows={6} /> : !m ? <p>Memory not found.</p> : (
        // Details and actions first, the content below in a box of its own that scrolls: a long
        // memory never pushes what the user acts on out of view.
        <div className="flex min-h-0 flex-1 flex-col gap-3 text-sm">
          <div className="flex flex-wrap items-center gap-2">
            <TypeBadge type={m.memory_type} />
            <ImportanceBar value={m.importance} />
            {m.is_archived && <span className="rounded bg-zinc-300 px-1.5 text-xs dark:bg-zinc-700">archived</span>}
          </div>
          <dl className="grid grid-cols-[7rem_1fr] gap-y-1">
            <dt className="muted">Tags</dt><dd dir="auto">{(m.tags ?? []).join(', ') || '—'}</dd>
            <dt className="muted">Project</dt><dd dir="auto">{nameOf(m.project_id) || 'default project'}</dd>
            <dt className="muted">Written by</dt><dd dir="auto">{writerLabel(m.source_agent)}</dd>
            <dt className="muted">Created</dt><dd data-testid="memory-created" title={m.created_at}>{inFuture(m.created_at) ? ago(m.created_at) : `${when(m.created_at)} (${ago(m.created_at)})`}</dd>
            <dt className="muted">Recalled</dt><dd>{m.access_count === 1 ? 'once' : `${m.access_count} times`}</dd>
            <dt className="muted">Reference</dt><dd className="flex min-w-0 items-center gap-2"><code className="truncate text-xs">{memoryUri(m.id)}</code>
              <button className="btn" aria-label="Copy reference" onClick={() => navigator.clipboard?.writeText(memoryUri(m.id))}><Copy size={12} /></button></dd>
          </dl>
          <div className="flex items-end gap-2 border-y border-zinc-200 py-3 dark:border-zinc-800">
            <div className="flex-1">
              <label className="label" htmlFor="share-agents">Share with agents (empty: all active)</label>
              <input id="share-agents" className="input" value={agents} onChange={(e) => setAgents(e.target.value)} placeholder="claude-code, codex" />
            </div>
            <button className="btn" onClick={() => share.run()} disabled={share.running}><Share2 size={14} /> Share</button>
            {!m.is_archived && (
              <button className="btn btn-danger" onClick={() => ask('Archive this memory? Agents will no longer recall it, and this app cannot bring an archived memory back.', 'Archive 1 memory', () => archive.run())}>
                <Trash2 size={14} /> Archive
              </button>
            )}
          </div>
          {replaced.length > 0 && (
            <div className="min-w-0">
              <div className="label">Replaces</div>
              <ol className="list-decimal space-y-0.5 pl-5 text-xs" data-testid="memory-history">{replaced.map((h) => <li key={h.id} className="min-w-0"><MemoryLink id={h.id} memory={h.memory} /></li>)}</ol>
            </div>
          )}
          <ErrorBox message={history.error} />
          <div className="label mb-0">Content <span className="normal-case tracking-normal">· {m.content.length.toLocaleString()} characters</span></div>
          <pre dir="auto" tabIndex={0} className="min-h-32 flex-initial overflow-y-auto whitespace-pre-wrap break-words rounded-md bg-zinc-50 p-3 font-sans dark:bg-zinc-950" data-testid="memory-content">{m.content}</pre>
        </div>
      )}
    </Drawer>
  );
}

// What each way of finding does, in the words the mode menu uses.
const MODES: { id: Mode; label: string }[] = [
  { id: 'recall', label: 'Best matches by meaning' },
  { id: 'search', label: 'All matches by meaning, page by page' },
  { id: 'browse', label: 'Newest first' },
];
const BROWSE_FILTER_REASON = 'Newest first lists every active memory of the chosen project; type, agent, tags, importance, dates and archived memories filter only the two searches by meaning.';

export default function Memories() {
  const [params, setParams] = useSearchParams();
  const { selected, nameOf } = useProjects();
  const recallQuery = params.get('recall') ?? '';
  const [query, setQuery] = useState(recallQuery);
  const [mode, setMode] = useState<Mode>(recallQuery ? 'recall' : 'browse');
  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  const [page, setPage] = useState(1);
  const [sort, setSort] = useState('');
  const [cursor, setCursor] = useState(0);
  const [adding, setAdding] = useState(false);
  const [version, setVersion] = useState(0);
  const openId = params.get('id');
  const tableRef = useRef<HTMLTableElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  // Set by the pager: the page that arrives next opens at its top.
  const toTop = useRef(false);
  const engine = useEngineState();

  useEffect(() => {
    if (recallQuery) {
      setQuery(recallQuery);
      setMode('recall');
      setPage(1);
    }
  }, [recallQuery]);

  const submitted = useMemo(() => ({ query, mode, filters, page, project: selected }), [mode, filters, page, selected, version, recallQuery]); // eslint-disable-line react-hooks/exhaustive-deps
  const result = useAsync(async () => {
    const { query: q, mode: md, filters: f, page: pg, project } = submitted;
    const filter = filterBody(f, project);
    if (md === 'recall' && q.trim()) {
      const answer = await api.post('/api/v1/recall?debug=true', { query: q, limit: 50, ...(filter ? { filter } : {}) });
      return { memories: answer.memories ?? [], total: (answer.memories ?? []).length, retrieval_mode: answer.retrieval_mode, has_more: false, project };
    }
    if (md === 'search' && q.trim()) {
      const answer = await api.post('/api/v1/search', { query: q, page: pg, page_size: PAGE_SIZE, ...(filter ? { filter } : {}) });
      return { ...answer, has_more: answer.has_more ?? pg * PAGE_SIZE < answer.total, project };
    }
    const qs = new URLSearchParams({ page: String(pg), page_size: String(PAGE_SIZE) });
    if (project) qs.set('project_id', project);
    return { ...(await api.get(`/api/v1/memories?${qs}`)), browsing: true, project, page: pg };
  }, [submitted]);

  // Newest first follows the agents' writes, one refresh per burst. A reader at the top of the first
  // page sees the new memories arrive; one who has scrolled, paged, sorted or moved in the rows is
  // told how many arrived, and they show on a click, so that nothing moves under the reader's hand.
  // New memories are those newer than the newest the reader was shown (a replacement adds one and
  // archives one, leaving the total as it was), or more of them when the total grew by more (an
  // import keeps its memories' own dates). A row shown whose memory is archived, deleted or
  // replaced meanwhile stays where it is and says so.
  const written = useSettledEvents(MEMORY_CHANGE_EVENTS);
  const { subscribe } = useLive();
  const [arrived, setArrived] = useState(0);
  const [gone, setGone] = useState<Record<string, Gone>>({});
  const newestSeen = useRef<{ project: string; at: number }>({ project: '', at: 0 });
  useEffect(() => {
    setArrived(0);
    setGone({});
    const shown = result.data;
    if (!shown?.browsing) return;
    const newest = Math.max(0, ...(shown.memories ?? []).map(createdAt));
    // The first page's newest is what the reader has seen; later pages keep it.
    if (shown.page === 1) newestSeen.current = { project: shown.project, at: newest };
    else if (newestSeen.current.project !== shown.project) newestSeen.current = { project: shown.project, at: 0 };
  }, [result.data]);
  const shownIds = useMemo(() => new Set<string>((result.data?.memories ?? []).map((m: Memory) => m.id)), [result.data]);
  useEffect(() => subscribe((e) => {
    const what = GONE_EVENTS[e.event_type];
    const id = e.payload?.memory_id;
    if (what && typeof id === 'string' && shownIds.has(id)) setGone((old) => (old[id] ? old : { ...old, [id]: what }));
  }), [subscribe, shownIds]);
  useEffect(() => {
    const shown = result.data;
    if (!written || !shown?.browsing) return;
    const scrolled = (listRef.current?.closest('main')?.scrollTop ?? 0) > AT_TOP_PX;
    const inRows = !!tableRef.current?.contains(document.activeElement);
    if (page === 1 && !scrolled && cursor === 0 && !sort && !openId && !inRows) {
      result.reload();
      return;
    }
    let stopped = false;
    const qs = new URLSearchParams({ page: '1', page_size: String(PAGE_SIZE) });
    if (shown.project) qs.set('project_id', shown.project);
    api.get(`/api/v1/memories?${qs}`).then(
      (fresh) => {
        if (stopped) return;
        const since = newestSeen.current.project === shown.project ? newestSeen.current.at : 0;
        const newer: Memory[] = since ? (fresh.memories ?? []).filter((m: Memory) => !shownIds.has(m.id) && createdAt(m) > since) : [];
        const replaced = newer.filter((m) => m.supersedes && shownIds.has(m.supersedes));
        if (replaced.length) setGone((old) => ({ ...Object.fromEntries(replaced.map((m) => [m.supersedes, 'replaced' as Gone])), ...old }));
        setArrived(Math.max(newer.length, Number(fresh.total ?? 0) - Number(shown.total ?? 0), 0));
      },
      () => { /* the next burst asks again */ },
    );
    return () => { stopped = true; };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [written]);
  const showArrived = () => {
    setArrived(0);
    setSort('');
    listRef.current?.closest('main')?.scrollTo({ top: 0 });
    if (page === 1) result.reload();
    else setPage(1);
  };

  const rows: Memory[] = useMemo(() => {
    const list = [...(result.data?.memories ?? [])];
    return sort ? list.sort(SORTS[sort]) : list;
  }, [result.data, sort]);

  useEffect(() => {
    setCursor(0);
    if (toTop.current && result.data) {
      toTop.current = false;
      listRef.current?.scrollIntoView({ block: 'start' });
    }
  }, [result.data]);

  // Found by keywords while the model service was down: found again by meaning once it is back.
  const keywordResult = result.data?.retrieval_mode === 'keyword';
  useEffect(() => {
    if (!engine.modelDown && engine.level === 'ready' && keywordResult) setVersion((v) => v + 1);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [engine.modelDown, engine.level]);

  // The cursor row stays in view as j and k move it, and takes the focus when a row had it.
  useEffect(() => {
    const row = tableRef.current?.querySelector<HTMLElement>(`tbody tr:nth-child(${cursor + 1})`);
    row?.scrollIntoView({ block: 'nearest' });
    if (row && document.activeElement?.closest('tbody') === tableRef.current?.tBodies[0]) row.focus({ preventScroll: true });
  }, [cursor]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement;
      if (['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName) || target.isContentEditable || openId || adding) return;
      if (e.key === 'j') setCursor((c) => Math.min(rows.length - 1, c + 1));
      else if (e.key === 'k') setCursor((c) => Math.max(0, c - 1));
      // A focused row or button answers Enter itself.
      else if (e.key === 'Enter' && target === document.body && rows[cursor]?.id) setParams({ id: rows[cursor].id });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [rows, cursor, openId, adding, setParams]);

  const setFilter = (k: keyof Filters, v: string | boolean) => { setFilters({ ...filters, [k]: v }); setPage(1); };
  const run = (e: React.FormEvent) => { e.preventDefault(); setPage(1); setMode(query.trim() ? (mode === 'browse' ? 'recall' : mode) : 'browse'); setVersion((v) => v + 1); };
  // Only the searches by meaning take the memory filter; newest first lists by project alone.
  const filtersOff = mode === 'browse' || !query.trim();
  const filterReason = filtersOff ? (mode === 'browse' ? BROWSE_FILTER_REASON : 'Type a query first: the filters apply to the searches by meaning.') : '';
  const data = result.data;
  const shownPage: number = Number(data?.page ?? page);
  // The summary speaks of the rows it stands over: the project they were read for, not one chosen
  // since whose rows are still on their way.
  const shownIn = data?.project ? ` in ${nameOf(data.project)}` : '';
  const summary = !data
    ? result.error ? 'No memories loaded' : 'Loading…'
    : data.browsing
      ? `${data.total} active memories${shownIn}, newest first`
      : `${data.total} ${data.total === 1 ? 'match' : 'matches'}${shownIn}, best first`;

  return (
    <div className="space-y-3">
      <form className="card flex flex-wrap items-end gap-2" onSubmit={run}>
        <div className="min-w-[18rem] flex-1">
          <label className="label" htmlFor="memory-query">Find</label>
          <input id="memory-query" className="input" value={query} onChange={(e) => setQuery(e.target.value)} placeholder="What do the agents know about…" />
        </div>
        <div>
          <label className="label" htmlFor="memory-mode">How</label>
          <select id="memory-mode" className="input" value={mode} onChange={(e) => { setMode(e.target.value as Mode); setPage(1); }}>
            {MODES.map((m) => <option key={m.id} value={m.id}>{m.label}</option>)}
          </select>
        </div>
        <button className="btn btn-primary">Find</button>
        <button type="button" className="btn" onClick={() => setAdding(true)}><Plus size={14} /> Remember</button>
        <details className="w-full">
          <summary className="cursor-pointer text-sm muted">Filters</summary>
          {filtersOff && <p className="mt-2 text-xs muted" data-testid="filters-off">{filterReason}</p>}
          <fieldset className="mt-2 grid grid-cols-2 gap-2 md:grid-cols-4" disabled={filtersOff} title={filterReason || undefined}>
            <select className="input" aria-label="Type filter" value={filters.memory_type} onChange={(e) => setFilter('memory_type', e.target.value)}>
              <option value="">Any type</option>
              {MEMORY_TYPES.map((t) => <option key={t}>{t}</option>)}
            </select>
            <input className="input" aria-label="Agent filter" placeholder="Written by (agent name)" value={filters.source_agent} onChange={(e) => setFilter('source_agent', e.target.value)} />
            <input className="input" aria-label="Tags filter" placeholder="Tags, comma-separated (any of them)" value={filters.tags} onChange={(e) => setFilter('tags', e.target.value)} />
            <input className="input" aria-label="Minimum importance" type="number" min={0} max={1} step={0.05} placeholder="Min importance" value={filters.min_importance} onChange={(e) => setFilter('min_importance', e.target.value)} />
            <input className="input" aria-label="From date" type="date" value={filters.from} onChange={(e) => setFilter('from', e.target.value)} />
            <input className="input" aria-label="To date" type="date" value={filters.to} onChange={(e) => setFilter('to', e.target.value)} />
            <label className="flex items-center gap-2 text-sm"><input type="checkbox" checked={filters.include_archived} onChange={(e) => setFilter('include_archived', e.target.checked)} /> Include archived</label>
          </fieldset>
        </details>
      </form>
      <ErrorBox message={result.error} />
      <div ref={listRef} className="card @container scroll-mt-4 p-0">
        {/* The arrival notice floats over the list, in sight however far the reader has scrolled,
            and takes no room: nothing under it moves when it shows. */}
        {arrived > 0 && (
          <div className="sticky top-12 z-20 flex h-0 justify-center overflow-visible">
            <button type="button" className="mt-1 h-7 rounded-full bg-indigo-600 px-3 text-xs font-medium text-white shadow-lg hover:bg-indigo-700" onClick={showArrived} data-testid="new-memories">
              {arrived} new {arrived === 1 ? 'memory' : 'memories'}
            </button>
          </div>
        )}
        <div className="flex flex-wrap items-center justify-between gap-2 px-3 py-2 text-xs muted">
          <span data-testid="result-summary">
            {summary}
            {data?.retrieval_mode === 'keyword' && ' · found by keywords: the model service was down'}
          </span>
          <span>{sort ? <span data-testid="sort-note">Sorted by {sort} within the {rows.length} rows shown; </span> : null}j / k to move, Enter to open</span>
        </div>
        {result.loading && !data ? <div className="p-3"><Skeleton rows={8} /></div> : rows.length === 0 ? (
          <p className="p-4 text-sm muted">{result.error ? 'Nothing to show while the engine does not answer.' : 'No memories found.'}</p>
        ) : (
          <table ref={tableRef} className="grid-table" aria-label="Memories">
            <thead>
              <tr>
                {COLUMNS.map(({ key, label, only }) => (
                  <th key={label} className={`sticky top-0 z-10 whitespace-nowrap bg-white dark:bg-zinc-900 ${only ?? ''}`} aria-sort={key ? (sort === key ? 'descending' : 'none') : undefined}>
                    {key ? (
                      <button className="sort-button" title={`Sorts the rows shown on this page by ${label.toLowerCase()}`} onClick={() => setSort(sort === key ? '' : key)}>
                        {label}
                        {sort === key ? <ArrowDown size={12} aria-hidden /> : <ArrowUpDown size={12} className="opacity-40" aria-hidden />}
                      </button>
                    ) : label}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((m, i) => (
                <tr
                  key={m.id ?? i}
                  tabIndex={0}
                  className={`cursor-pointer scroll-mt-9 outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-indigo-500 ${i === cursor ? 'selected' : ''}`}
                  onClick={() => { setCursor(i); m.id && setParams({ id: m.id }); }}
                  onFocus={() => setCursor(i)}
                  onKeyDown={(e) => { if (e.key === 'Enter' && m.id) { e.preventDefault(); setParams({ id: m.id }); } }}
                  data-memory-id={m.id}
                  data-gone={gone[m.id]}
                >
                  <td><TypeBadge type={m.memory_type} /></td>
                  <td className="w-full max-w-0" title={m.content}>
                    <div className="flex min-w-0 items-baseline gap-2">
                      {gone[m.id] && <span className="shrink-0 rounded bg-zinc-300 px-1.5 text-xs dark:bg-zinc-700" data-testid="row-gone">{gone[m.id]}</span>}
                      <div className={`min-w-0 truncate text-start ${gone[m.id] ? 'muted line-through' : ''}`} dir="auto">{headline(m.content)}</div>
                    </div>
                    <div className="flex gap-2 text-xs muted">
                      <span className="truncate @[48rem]:hidden" dir="auto">{nameOf(m.project_id)}</span>
                      <span className="truncate @[48rem]:hidden" dir="auto">{writerLabel(m.source_agent)}</span>
                      <span className="shrink-0 @[56rem]:hidden">importance {Number(m.importance).toFixed(2)}</span>
                      <span className="truncate @[64rem]:hidden" dir="auto">{(m.tags ?? []).join(', ')}</span>
                    </div>
                  </td>
                  <td className={`whitespace-nowrap ${COLUMN_ONLY.importance}`}><ImportanceBar value={m.importance} /></td>
                  <td className={`max-w-[8rem] truncate text-xs ${COLUMN_ONLY.tags}`} title={(m.tags ?? []).join(', ')} dir="auto">{(m.tags ?? []).join(', ')}</td>
                  <td className={`max-w-[8rem] truncate whitespace-nowrap text-xs ${COLUMN_ONLY.names}`} title={nameOf(m.project_id)} dir="auto">{nameOf(m.project_id)}</td>
                  <td className={`max-w-[8rem] truncate whitespace-nowrap text-xs ${COLUMN_ONLY.names}`} title={m.source_agent} dir="auto">{writerLabel(m.source_agent)}</td>
                  <td className="text-xs muted" title={when(m.created_at)}><Age iso={m.created_at} /></td>
                  <td className="text-right text-xs">{m.access_count}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {mode !== 'recall' && data && (page > 1 || data.has_more) && (
          <div className="flex items-center justify-end gap-2 px-3 py-2" data-testid="pager">
            <button className="btn" disabled={page <= 1} onClick={() => { toTop.current = true; setPage(page - 1); }}>Previous</button>
            {/* The page of the rows shown, not the one asked for: the two differ while a page loads. */}
            <span className="text-sm">Page {shownPage} of {Math.max(shownPage, Math.ceil(Number(data.total ?? 0) / (Number(data.page_size) || PAGE_SIZE)))}</span>
            <button className="btn" disabled={!data.has_more} onClick={() => { toTop.current = true; setPage(page + 1); }}>Next</button>
          </div>
        )}
      </div>
      {openId && <MemoryDetail id={openId} onClose={() => setParams({})} onChanged={() => setVersion((v) => v + 1)} />}
      {adding && (
        <Drawer title="Remember" onClose={() => setAdding(false)}>
          <RememberForm onDone={() => setVersion((v) => v + 1)} />
        </Drawer>
      )}
    </div>
  );
}
