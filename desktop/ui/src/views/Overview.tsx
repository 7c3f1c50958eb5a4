// Totals, what the corpus holds, how it grows, and what the agents are doing right now.
import { Pause, Play } from 'lucide-react';
import { useMemo, useState } from 'react';
import { Bar, BarChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import { ErrorBox, Section, Skeleton, Stat, TypeBadge, ago } from '../components/ui';
import { api } from '../lib/engine';
import { useLive, type LiveEvent } from '../lib/live';
import { useProjects } from '../lib/projects';
import { useAsync } from '../lib/useAsync';

function countBy<T>(items: T[], key: (t: T) => string) {
  const counts = new Map<string, number>();
  for (const item of items) counts.set(key(item), (counts.get(key(item)) ?? 0) + 1);
  return [...counts.entries()].sort((a, b) => b[1] - a[1]);
}

function eventSummary(e: LiveEvent): string {
  const p = e.payload;
  switch (e.event_type) {
    case 'memory_write':
      return p.subject ? `bus write (${p.content_hash?.slice?.(0, 8) ?? ''})` : `${p.memory_type ?? ''} ${p.duplicate ? '(duplicate)' : ''} ${p.id ?? ''}`;
    case 'memory_shared':
      return `${p.memory_id} → ${(p.shared_with ?? []).join(', ') || 'nobody'}`;
    case 'memory_archived':
      return String(p.memory_id ?? '');
    case 'cache_check':
      return `${p.hit ? 'hit' : 'miss'} (similarity ${Number(p.similarity ?? 0).toFixed(2)})`;
    case 'agent_connected':
      return String(p.display_name ?? p.id ?? '');
    case 'audit_complete':
      return `${p.scope} audit: ${p.finding_count} findings`;
    default:
      return Object.entries(p).slice(0, 3).map(([k, v]) => `${k}=${typeof v === 'object' ? JSON.stringify(v) : v}`).join(' ');
  }
}

function LiveFeed() {
  const { events, state } = useLive();
  const [paused, setPaused] = useState<LiveEvent[] | null>(null);
  const shown = paused ?? events;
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
        <ul className="max-h-96 space-y-1 overflow-y-auto font-mono text-xs" aria-label="Live events">
          {shown.map((e) => (
            <li key={e.seq} className="flex gap-2" data-event-type={e.event_type}>
              <span className="muted">{new Date(e.timestamp).toLocaleTimeString()}</span>
              <span className="font-semibold">{e.event_type}</span>
              <span className="truncate">{eventSummary(e)}</span>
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

function Timeline() {
  const [days, setDays] = useState(30);
  const { data, error, loading } = useAsync(
    async () => everyDay(await api.get<{ date: string; count: number }[]>(`/api/v1/memories/timeline?days=${days}`), days),
    [days],
  );
  return (
    <Section
      title="Memories per day"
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
            <BarChart data={data ?? []}>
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

export default function Overview() {
  const { nameOf } = useProjects();
  const { events } = useLive();
  const writes = events.filter((e) => ['memory_write', 'memory_archived'].includes(e.event_type)).length;
  const status = useAsync(() => api.get('/api/v1/status'), [writes]);
  const graph = useAsync(() => api.get('/api/v1/graph'), [writes]);
  const cache = useAsync(() => api.get('/api/v1/cache/stats'), [writes]);
  const byType = useMemo(() => countBy(graph.data?.nodes ?? [], (n: any) => n.memory_type), [graph.data]);
  const byProject = useMemo(() => countBy(graph.data?.nodes ?? [], (n: any) => n.project_id ?? ''), [graph.data]);
  const stats = status.data?.stats ?? {};
  return (
    <div className="space-y-4">
      <ErrorBox message={status.error || graph.error} />
      <div className="grid grid-cols-2 gap-3 lg:grid-cols-5">
        <Stat label="Memories" value={status.data ? stats.memory_count : '…'} hint={status.data ? `${stats.archived_memory_count} archived` : undefined} />
        <Stat label="Projects" value={status.data ? stats.project_count : '…'} />
        <Stat label="Agents" value={status.data ? stats.agent_count : '…'} hint={status.data ? `${(status.data.active_agents ?? []).length} active` : undefined} />
        <Stat label="Cache hit rate" value={cache.data ? `${Math.round((cache.data.hit_rate ?? 0) * 100)} %` : '…'} hint={cache.data ? `${cache.data.total_entries} entries` : undefined} />
        <Stat label="Engine" value={status.data ? (status.data.healthy ? 'healthy' : 'unhealthy') : '…'} hint={status.data ? `version ${status.data.version}` : undefined} />
      </div>
      <Timeline />
      <div className="grid gap-4 lg:grid-cols-3">
        <Section title="By type">
          {graph.loading && !graph.data ? <Skeleton /> : byType.length === 0 ? <p className="text-sm muted">No memories yet.</p> : (
            <ul className="space-y-1 text-sm">{byType.map(([t, n]) => <li key={t} className="flex justify-between"><TypeBadge type={t} /><span>{n}</span></li>)}</ul>
          )}
        </Section>
        <Section title="By project">
          {graph.loading && !graph.data ? <Skeleton /> : byProject.length === 0 ? <p className="text-sm muted">No projects yet.</p> : (
            <ul className="space-y-1 text-sm">{byProject.map(([p, n]) => <li key={p} className="flex justify-between"><span>{nameOf(p)}</span><span>{n}</span></li>)}</ul>
          )}
          {(graph.data?.nodes?.length ?? 0) >= 1000 && <p className="mt-2 text-xs muted">Counted over the newest 1,000 memories.</p>}
        </Section>
        <Section title="Active agents">
          {(status.data?.active_agents ?? []).length === 0 ? <p className="text-sm muted">No agent is active.</p> : (
            <ul className="space-y-1 text-sm">
              {status.data.active_agents.map((a: any) => (
                <li key={a.id} className="flex justify-between"><span>{a.display_name ?? a.id} <span className="muted">({a.agent_type})</span></span><span className="muted">{ago(a.last_seen_at)}</span></li>
              ))}
            </ul>
          )}
        </Section>
      </div>
      <LiveFeed />
    </div>
  );
}
