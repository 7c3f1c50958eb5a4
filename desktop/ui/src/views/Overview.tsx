// Totals, what the corpus holds, how it grows, and what the agents are doing right now.
import { Pause, Play } from 'lucide-react';
import { useMemo, useState, type ReactNode } from 'react';
import { Bar, BarChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import { ErrorBox, Section, Skeleton, Stat, TypeBadge, ago } from '../components/ui';
import { api, memoryUri } from '../lib/engine';
import { ENGINE_WORDS, useEngineState, type EngineLevel } from '../lib/engineState';
import { MEMORY_CHANGE_EVENTS, useLive, useSettledEvents, type LiveEvent } from '../lib/live';
import { useProjects } from '../lib/projects';
import { MemoryLink, useMemoryTexts, writerLabel, type MemoryLike } from '../lib/memoryText';
import { useAsync } from '../lib/useAsync';

function countBy<T>(items: T[], key: (t: T) => string) {
  const counts = new Map<string, number>();
  for (const item of items) counts.set(key(item), (counts.get(key(item)) ?? 0) + 1);
  return [...counts.entries()].sort((a, b) => b[1] - a[1]);
}

// A live event as a sentence: who did what, and the first words of the memory it concerns.
function EventLine({ e, memories }: { e: LiveEvent; memories: Map<string, MemoryLike | null> }) {
  const p = e.payload;
  const memoryId: string | undefined = e.event_type === 'memory_write' ? p.id : p.memory_id;
  const m = memoryId ? memories.get(memoryId) : undefined;
  const link = memoryId ? <MemoryLink id={memoryId} memory={m} showType={false} /> : null;
  switch (e.event_type) {
    case 'memory_write':
      if (!p.id) return <span>A memory arrived on the event bus</span>;
      return (
        <span className="flex min-w-0 gap-1">
          {/* A repeat names no agent: the event does not say who wrote it again, and the stored memory names its first writer. */}
          <span className="shrink-0">
            {p.duplicate ? `A known ${p.memory_type ?? 'memory'} was written again` : <><bdi>{m ? writerLabel(m.source_agent) : 'An agent'}</bdi> remembered a {p.memory_type ?? 'memory'}</>}
            {p.secrets_stripped ? ' (secrets redacted)' : ''}:
          </span>
          {link}
        </span>
      );
    case 'memory_archived':
      return <span className="flex min-w-0 gap-1"><span className="shrink-0">Archived:</span>{link}</span>;
    case 'memory_deleted':
      return <span className="flex min-w-0 gap-1"><span className="shrink-0">Deleted:</span><code className="truncate text-xs">{memoryUri(String(p.memory_id ?? ''))}</code></span>;
    case 'memories_changed': {
      const count = p.count === 1 ? '1 memory' : `${p.count} memories`;
      if (p.change !== 'imported') return <span>{count} {p.change === 'deleted' ? 'deleted' : 'archived'}</span>;
      const from = { archive: 'an archive', instruction_file: 'an instruction file', onboarding: 'the onboarding scan' }[String(p.source)] ?? 'an import';
      return <span>{count} imported from {from}</span>;
    }
    case 'memory_shared': {
      const n = (p.shared_with ?? []).length;
      return <span className="flex min-w-0 gap-1"><span className="shrink-0">Shared with {n === 1 ? '1 agent' : `${n} agents`}:</span>{link}</span>;
    }
    case 'cache_check':
      return <span>{p.hit ? 'A recall was answered from the cache' : 'A recall was not in the cache'} (similarity {Number(p.similarity ?? 0).toFixed(2)})</span>;
    case 'agent_connected':
      return <span><bdi>{p.display_name || p.id}</bdi> checked in</span>;
    case 'audit_complete':
      return <span>An audit ({p.scope}) found {p.finding_count} {p.finding_count === 1 ? 'finding' : 'findings'}</span>;
    case 'session_lease':
    case 'session_heartbeat':
    case 'session_end': {
      const what = { session_lease: 'started a session', session_heartbeat: 'is still working', session_end: 'ended a session' }[e.event_type as 'session_end'];
      return <span><bdi>{p.agent_type || 'An agent'}</bdi> {what} in <bdi>{p.project}</bdi></span>;
    }
    case 'artifact_created':
    case 'artifact_deduplicated':
      return <span>An artifact of {p.line_count} lines was {e.event_type === 'artifact_created' ? 'stored' : 'stored again (already known)'}</span>;
    case 'artifact_expanded':
      return <span>An artifact was read ({p.returned_line_count} lines)</span>;
    case 'artifact_rejected':
      return <span>An artifact was refused: the {p.scope} limit of {p.limit} is reached</span>;
    case 'artifact_expired':
      return <span>An expired artifact was removed</span>;
    case 'artifact_cleanup':
      return <span>Artifact clean-up: {p.cleaned} of {p.scanned} removed</span>;
    default:
      return <span>{e.event_type.replace(/_/g, ' ')}</span>;
  }
}

const EVENT_LABELS: Record<string, string> = {
  memory_write: 'write', memory_archived: 'archive', memory_deleted: 'delete', memories_changed: 'batch', memory_shared: 'share', cache_check: 'recall', agent_connected: 'agent',
  audit_complete: 'audit', session_lease: 'session', session_heartbeat: 'session', session_end: 'session',
};

function LiveFeed() {
  const { events, state } = useLive();
  const [paused, setPaused] = useState<LiveEvent[] | null>(null);
  const shown = paused ?? events;
  // A deleted memory cannot be read any more: its line names its reference alone.
  const ids = shown.filter((e) => e.event_type !== 'memory_deleted').map((e) => (e.event_type === 'memory_write' ? e.payload.id : e.payload.memory_id)).filter((x): x is string => typeof x === 'string');
  const memories = useMemoryTexts([...new Set(ids)], { newest: true });
  const stateText = { open: 'live', connecting: 'connecting…', closed: 'disconnected, retrying', 'off-keyed': 'off: the engine needs an API key, which a live-feed handshake cannot send' }[state];
  return (
    <Section
      title="Live events"
      actions={
        <span className="flex items-center gap-2 text-xs muted">
          <span data-live-state={state}>{stateText}</span>
          <button className="btn" onClick={() => setPaused(paused ? null : events)} aria-label={paused ? 'Resume feed' : 'Pause feed'}>
            {paused ? <Play size={14} /> : <Pause size={14} />}
          </button>
        </span>
      }
    >
      {shown.length === 0 ? (
        <p className="text-sm muted">No events yet. They appear here as agents remember, recall and share.</p>
      ) : (
        <ul className="max-h-96 space-y-1 overflow-y-auto text-xs" aria-label="Live events">
          {shown.map((e) => (
            <li key={e.seq} className="flex min-w-0 gap-2" data-event-type={e.event_type}>
              <span className="shrink-0 muted">{new Date(e.timestamp).toLocaleTimeString()}</span>
              <span className="w-14 shrink-0 font-semibold">{EVENT_LABELS[e.event_type] ?? e.event_type.split('_')[0]}</span>
              <span className="min-w-0 truncate"><EventLine e={e} memories={memories} /></span>
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

// One bar per day of the window, days without memories included (the route lists only the days
// that have some).
function everyDay(rows: { date: string; count: number }[], days: number) {
  const counts = new Map(rows.map((r) => [r.date, r.count]));
  const out = [];
  const today = new Date();
  for (let i = days - 1; i >= 0; i--) {
    const d = new Date(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() - i)).toISOString().slice(0, 10);
    out.push({ date: d, count: counts.get(d) ?? 0 });
  }
  return out;
}

function Timeline({ settled }: { settled: number }) {
  const { selected } = useProjects();
  const [days, setDays] = useState(30);
  const { data, error, loading } = useAsync(
    async () => everyDay(await api.get<{ date: string; count: number }[]>(`/api/v1/memories/timeline?days=${days}`), days),
    [days, settled],
  );
  return (
    <Section
      title={selected ? 'Memories per day, all projects' : 'Memories per day'}
      actions={
        <div className="flex gap-1">
          {[30, 90, 365].map((d) => (
            <button key={d} className={`btn ${d === days ? 'btn-primary' : ''}`} onClick={() => setDays(d)}>{d} d</button>
          ))}
        </div>
      }
    >
      <ErrorBox message={error} />
      {loading && !data ? (
        <Skeleton rows={4} />
      ) : (
        <div className="h-48">
          <ResponsiveContainer width="100%" height="100%">
            {/* The chart is a picture of the figures: not a stop of the keyboard's path. */}
            <BarChart data={data ?? []} accessibilityLayer={false}>
              <CartesianGrid strokeDasharray="3 3" opacity={0.3} />
              <XAxis dataKey="date" fontSize={11} />
              <YAxis allowDecimals={false} fontSize={11} width={32} />
              <Tooltip />
              <Bar dataKey="count" fill="#6366f1" isAnimationActive={false} />
            </BarChart>
          </ResponsiveContainer>
        </div>
      )}
    </Section>
  );
}

const CACHE_EVENTS = ['cache_check'];

// The engine's state in the top bar's own word (one state, one word); the status route says which
// of its services are not healthy.
function engineHint(level: EngineLevel, status: { data?: any }): string | undefined {
  if (level === 'unreachable' || !status.data) return undefined;
  const down = Object.entries((status.data.services ?? {}) as Record<string, { healthy?: boolean }>).filter(([, s]) => s && s.healthy === false).map(([name]) => name);
  return down.length ? `not healthy: ${down.join(', ')}` : `version ${status.data.version}`;
}

export default function Overview() {
  const { projects, loaded, selected, nameOf } = useProjects();
  const engine = useEngineState();
  // Figures are read again once a burst of the events that change them has passed.
  const written = useSettledEvents(MEMORY_CHANGE_EVENTS);
  const recalled = useSettledEvents(CACHE_EVENTS);
  const status = useAsync(() => api.get('/api/v1/status'), [written, engine.level, engine.modelDown]);
  const graph = useAsync(() => api.get('/api/v1/graph'), [written]);
  const cache = useAsync(() => api.get('/api/v1/cache/stats'), [written, recalled]);
  const nodes: any[] = useMemo(() => (graph.data?.nodes ?? []).filter((n: any) => !selected || n.project_id === selected), [graph.data, selected]);
  const byType = useMemo(() => countBy(nodes, (n: any) => n.memory_type), [nodes]);
  const byProject = [...projects].sort((a, b) => b.active - a.active);
  const listedActive = projects.reduce((n, p) => n + p.active, 0);
  const stats = status.data?.stats ?? {};
  // The engine reports figures it could not read (its memory store unavailable) as null.
  const counted = stats.memory_count !== null && stats.memory_count !== undefined;
  const active = counted ? Number(stats.memory_count) - Number(stats.archived_memory_count ?? 0) : '—';
  const project = selected ? projects.find((p) => p.id === selected) : undefined;
  const failed = (r: { data?: unknown; error: string }) => !r.data && !!r.error;
  const value = (r: { data?: unknown; error: string }, v: () => ReactNode) => (r.data ? v() : failed(r) ? '—' : '…');
  return (
    <div className="space-y-4">
      <ErrorBox message={status.error || graph.error} />
      {selected && (
        <p className="text-sm muted" data-testid="overview-scope">
          Showing <strong>{nameOf(selected)}</strong>: the memory total and the counts by type are this project's; memories per day, the cache, agents and the live feed cover all projects.
        </p>
      )}
      <div className="grid grid-cols-2 gap-3 lg:grid-cols-5">
        {project ? (
          <Stat label="Active memories" value={project.active} hint={project.stored !== null ? `in ${project.name} · ${project.stored - project.active} archived` : `in ${project.name}`} />
        ) : (
          <Stat label="Active memories" value={value(status, () => active)} hint={status.data ? (counted ? `${stats.archived_memory_count} archived · ${stats.memory_count} stored in all` : 'unknown while the memory store is unavailable') : undefined} />
        )}
        <Stat label="Named projects" value={value(status, () => stats.project_count ?? '—')} hint={status.data ? 'besides the default project' : undefined} />
        <Stat label="Agents" value={value(status, () => stats.agent_count ?? '—')} hint={status.data ? 'active in the last 15 minutes' : undefined} />
        <Stat label="Cache hit rate" value={value(cache, () => `${Math.round((cache.data.hit_rate ?? 0) * 100)} %`)} hint={cache.data ? `${cache.data.total_entries} live entries` : undefined} />
        <Stat label="Engine" value={ENGINE_WORDS[engine.level]} hint={engineHint(engine.level, status)} />
      </div>
      <Timeline settled={written} />
      <div className="grid gap-4 lg:grid-cols-3">
        <Section title={selected ? `By type in ${nameOf(selected)}` : 'By type'}>
          {failed(graph) ? <p className="text-sm muted">Not available while the engine cannot be reached.</p> : !graph.data ? <Skeleton /> : byType.length === 0 ? <p className="text-sm muted">No active memories yet.</p> : (
            <ul className="space-y-1 text-sm">{byType.map(([t, n]) => <li key={t} className="flex justify-between"><TypeBadge type={t} /><span>{n}</span></li>)}</ul>
          )}
          {(graph.data?.nodes?.length ?? 0) >= 1000 && <p className="mt-2 text-xs muted">Counted over the newest 1,000 active memories.</p>}
        </Section>
        <Section title="Active memories by project">
          {!loaded ? (failed(status) ? <p className="text-sm muted">Not available while the engine cannot be reached.</p> : <Skeleton />) : byProject.length === 0 ? <p className="text-sm muted">No projects yet.</p> : (
            <ul className="space-y-1 text-sm" aria-label="Active memories by project">
              {byProject.map((p) => <li key={p.id} className={`flex justify-between ${p.id === selected ? 'font-semibold' : ''}`}><span className="whitespace-nowrap" dir="auto">{p.name}</span><span data-project-count={p.name}>{p.active}</span></li>)}
            </ul>
          )}
          {loaded && status.data && listedActive < active && (
            <p className="mt-2 text-xs muted">{active - listedActive} more active memories belong to projects that have none among the newest 1,000.</p>
          )}
        </Section>
        <Section title="Active agents">
          {failed(status) ? <p className="text-sm muted">Not available while the engine cannot be reached.</p> : !status.data ? <Skeleton /> : (status.data.active_agents ?? []).length === 0 ? <p className="text-sm muted">No agent is active.</p> : (
            <ul className="space-y-1 text-sm">
              {status.data.active_agents.map((a: any) => (
                <li key={a.id} className="flex justify-between"><span><bdi>{a.display_name ?? a.id}</bdi> <span className="muted">({a.agent_type})</span></span><span className="muted">{ago(a.last_seen_at)}</span></li>
              ))}
            </ul>
          )}
        </Section>
      </div>
      <LiveFeed />
    </div>
  );
}
