// The agents: those active now (their heartbeats) and what each agent wrote. An agent's heartbeat
// entry and the writer name on its memories are one agent: the engine keeps the agent under the
// name-based id of that writer name.
import { ErrorBox, Section, Skeleton, TypeBadge, ago } from '../components/ui';
import { agentIdOf } from '../lib/agentId';
import { api } from '../lib/engine';
import { MEMORY_CHANGE_EVENTS, useSettledEvents } from '../lib/live';
import { MemoryLink, rememberMemories, writerLabel } from '../lib/memoryText';
import { useProjects } from '../lib/projects';
import { useAsync } from '../lib/useAsync';

// The newest active memories, read in pages of the list route's largest size.
const PAGE = 200;
const PAGES = 5;
const SHOWN_PER_AGENT = 50;

async function newestMemories() {
  const memories: any[] = [];
  let total = 0;
  for (let page = 1; page <= PAGES; page++) {
    const answer = await api.get(`/api/v1/memories?page=${page}&page_size=${PAGE}`);
    memories.push(...(answer.memories ?? []));
    total = answer.total ?? memories.length;
    if (!answer.has_more) break;
  }
  rememberMemories(memories);
  return { memories, total };
}

// The events after which the agents, their heartbeats or what they wrote are no longer current.
const AGENT_EVENTS = [...MEMORY_CHANGE_EVENTS, 'agent_connected'];

type AgentRow = { key: string; name: string; writer?: string; heartbeat?: any; memories: any[] };

export default function Agents() {
  const { nameOf } = useProjects();
  // Read again once a burst of writes, archives or heartbeats has passed.
  const settled = useSettledEvents(AGENT_EVENTS);
  const graph = useAsync(() => api.get('/api/v1/graph'), [settled]);
  const status = useAsync(() => api.get('/api/v1/status'), [settled]);
  const written = useAsync(newestMemories, [settled]);
  const lastSeen = new Map<string, string>((status.data?.active_agents ?? []).map((a: any) => [a.id, a.last_seen_at]));

  const rows: AgentRow[] = [];
  const byId = new Map<string, AgentRow>();
  for (const a of graph.data?.agents ?? []) {
    const row: AgentRow = { key: a.id, name: a.display_name || a.id, heartbeat: a, memories: [] };
    rows.push(row);
    byId.set(a.id, row);
  }
  const writers = new Map<string, any[]>();
  for (const m of written.data?.memories ?? []) writers.set(m.source_agent, [...(writers.get(m.source_agent) ?? []), m]);
  for (const [writer, list] of writers) {
    const row = byId.get(agentIdOf(writer));
    if (row) {
      row.writer = writer;
      row.memories = list;
    } else {
      rows.push({ key: `writer:${writer}`, name: writerLabel(writer), writer, memories: list });
    }
  }
  const writing = rows.filter((r) => r.memories.length > 0).sort((a, b) => b.memories.length - a.memories.length);
  const partial = written.data && written.data.total > written.data.memories.length;

  return (
    <div className="space-y-4">
      <ErrorBox message={graph.error || status.error || written.error} />
      <Section title="Active agents">
        {graph.loading && !graph.data ? <Skeleton /> : (graph.data?.agents ?? []).length === 0 ? <p className="text-sm muted">{graph.error ? 'Not available while the engine cannot be reached.' : 'No agent is active. Agents appear here when they send a heartbeat.'}</p> : (
          <table className="grid-table">
            <thead><tr><th>Agent</th><th>Writes as</th><th>Type</th><th>Status</th><th>Last heartbeat</th></tr></thead>
            <tbody>
              {rows.filter((r) => r.heartbeat).map((r) => (
                <tr key={r.key}>
                  <td className="whitespace-nowrap" dir="auto">{r.name}</td>
                  <td className="whitespace-nowrap text-xs" dir="auto">{r.writer ? writerLabel(r.writer) : <span className="muted">no memories among the newest</span>}</td>
                  <td>{r.heartbeat.agent_type}</td>
                  <td>{r.heartbeat.status}</td>
                  <td className="text-xs">{ago(lastSeen.get(r.key))}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Section>
      <Section title="Who wrote what">
        {partial && <p className="mb-2 text-xs muted">Over the newest {written.data!.memories.length} of {written.data!.total} active memories.</p>}
        {written.loading && !written.data ? <Skeleton /> : writing.length === 0 ? <p className="text-sm muted">{written.error ? 'Not available while the engine cannot be reached.' : 'No active memories yet.'}</p> : writing.map((r) => (
          <details key={r.key} className="border-b border-zinc-100 py-1 dark:border-zinc-800" data-writer={r.writer}>
            <summary className="cursor-pointer text-sm">
              <strong dir="auto">{r.name}</strong>
              {r.heartbeat && r.writer && r.writer !== r.name && <span className="muted"> (writes as <bdi>{r.writer}</bdi>)</span>}
              {' '}<span className="muted">{r.memories.length} {r.memories.length === 1 ? 'memory' : 'memories'}</span>
            </summary>
            <ul className="mt-1 space-y-0.5 pl-4 text-xs">
              {r.memories.length > SHOWN_PER_AGENT && (
                <li className="muted" data-testid="agent-shown">The newest {SHOWN_PER_AGENT} of these {r.memories.length}; each opens in Memories.</li>
              )}
              {r.memories.slice(0, SHOWN_PER_AGENT).map((m) => (
                <li key={m.id} className="flex min-w-0 items-baseline gap-2" data-memory-row>
                  <TypeBadge type={m.memory_type} />
                  <span className="min-w-0 flex-1 truncate"><MemoryLink id={m.id} memory={m} showType={false} /></span>
                  <span className="shrink-0 whitespace-nowrap muted" dir="auto">{nameOf(m.project_id)}</span>
                  <span className="shrink-0 whitespace-nowrap muted">{ago(m.created_at)}</span>
                </li>
              ))}
            </ul>
          </details>
        ))}
      </Section>
    </div>
  );
}
