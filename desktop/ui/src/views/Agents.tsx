// The agents the engine knows are active, and what each of them wrote.
import { Link } from 'react-router-dom';
import { ErrorBox, Section, Skeleton, TypeBadge, ago } from '../components/ui';
import { api } from '../lib/engine';
import { useAsync } from '../lib/useAsync';

export default function Agents() {
  const graph = useAsync(() => api.get('/api/v1/graph'), []);
  const status = useAsync(() => api.get('/api/v1/status'), []);
  const nodes: any[] = graph.data?.nodes ?? [];
  const writers = new Map<string, any[]>();
  for (const n of nodes) writers.set(n.source_agent, [...(writers.get(n.source_agent) ?? []), n]);
  const lastSeen = new Map<string, string>((status.data?.active_agents ?? []).map((a: any) => [a.id, a.last_seen_at]));
  return (
    <div className="space-y-4">
      <ErrorBox message={graph.error || status.error} />
      <Section title="Active agents">
        {graph.loading && !graph.data ? <Skeleton /> : (graph.data?.agents ?? []).length === 0 ? <p className="text-sm muted">No agent is active. Agents appear here when they send a heartbeat.</p> : (
          <table className="grid-table">
            <thead><tr><th>Agent</th><th>Type</th><th>Status</th><th>Last heartbeat</th></tr></thead>
            <tbody>
              {graph.data.agents.map((a: any) => (
                <tr key={a.id}><td>{a.display_name}</td><td>{a.agent_type}</td><td>{a.status}</td><td className="text-xs">{ago(lastSeen.get(a.id))}</td></tr>
              ))}
            </tbody>
          </table>
        )}
      </Section>
      <Section title="Who wrote what">
        {[...writers.entries()].sort((a, b) => b[1].length - a[1].length).map(([agent, list]) => (
          <details key={agent} className="border-b border-zinc-100 py-1 dark:border-zinc-800">
            <summary className="cursor-pointer text-sm"><strong>{agent}</strong> <span className="muted">{list.length} memories</span></summary>
            <ul className="mt-1 space-y-0.5 pl-4 text-xs">
              {list.slice(0, 50).map((n) => (
                <li key={n.id}><TypeBadge type={n.memory_type} /> <Link className="text-indigo-600 hover:underline dark:text-indigo-400" to={`/memories?id=${n.id}`}>{n.id}</Link> <span className="muted">{ago(n.created_at)}</span></li>
              ))}
            </ul>
          </details>
        ))}
      </Section>
    </div>
  );
}
