// Projects with their counts, exactly what an agent receives as context, artifacts and sessions.
import { useState } from 'react';
import { ErrorBox, Section, Skeleton, Stat, TypeBadge, when } from '../components/ui';
import { api } from '../lib/engine';
import { DEFAULT_PROJECT_ID, useProjects, type Project } from '../lib/projects';

// The name a request gives for a project: the default project is named by an empty name.
const requestName = (p: Project) => (p.id === DEFAULT_PROJECT_ID ? '' : p.name);
import { useAction, useAsync } from '../lib/useAsync';

function ContextPreview({ project }: { project: Project }) {
  const [budget, setBudget] = useState(800);
  const [task, setTask] = useState('');
  const [tokenBudget, setTokenBudget] = useState(2000);
  const [block, setBlock] = useState<string | null>(null);
  const [pack, setPack] = useState<any>(null);
  const blockAction = useAction(async () => setBlock((await api.post('/api/v1/context', { project: requestName(project), budget })).context));
  const packAction = useAction(async () =>
    setPack(await api.post('/api/v1/context-pack', { task_id: 'ui-preview', task_type: task || 'general', anchor_text: task || undefined, project_id: project.id, token_budget: tokenBudget })),
  );
  return (
    <div className="grid gap-4 lg:grid-cols-2">
      <Section title="Context block" actions={<span className="flex items-center gap-2 text-xs"><label htmlFor="budget">Budget</label><input id="budget" type="number" className="input w-24" min={32} max={4000} value={budget} onChange={(e) => setBudget(Number(e.target.value))} /><button className="btn" onClick={() => blockAction.run()}>Show</button></span>}>
        <ErrorBox message={blockAction.error} />
        {block !== null && <pre className="max-h-96 overflow-auto whitespace-pre-wrap rounded bg-zinc-50 p-3 text-xs dark:bg-zinc-950" data-testid="context-block" dir="auto">{block || '(empty)'}</pre>}
      </Section>
      <Section title="Context pack for a task">
        <div className="mb-2 flex gap-2">
          <input className="input" placeholder="Task, e.g. fix the login timeout" value={task} onChange={(e) => setTask(e.target.value)} />
          <input type="number" aria-label="Token budget" className="input w-28" min={100} max={20000} value={tokenBudget} onChange={(e) => setTokenBudget(Number(e.target.value))} />
          <button className="btn" onClick={() => packAction.run()}>Build</button>
        </div>
        <ErrorBox message={packAction.error} />
        {pack && (
          <div className="space-y-2 text-xs">
            <div className="muted">{pack.records.length} records · {pack.total_tokens} tokens · {pack.query_ms} ms</div>
            {pack.records.map((r: any) => (
              <div key={r.source_id} className="rounded border border-zinc-200 p-2 dark:border-zinc-800">
                <div className="flex items-center gap-2 muted">
                  {r.provenance?.memory_type && <TypeBadge type={r.provenance.memory_type} />}
                  <span>{r.source_id === 'mnera-recall' ? 'recalled memory' : r.source_id} · {r.estimated_tokens} tokens</span>
                </div>
                <div className="whitespace-pre-wrap" dir="auto">{r.content}</div>
              </div>
            ))}
          </div>
        )}
      </Section>
    </div>
  );
}

function Sessions({ project }: { project: Project }) {
  const key = project.path || (project.id === DEFAULT_PROJECT_ID ? 'default' : project.name);
  const sessions = useAsync(() => api.get(`/api/v1/session/active?project=${encodeURIComponent(key)}&quiet_seconds=3600`), [key]);
  return (
    <Section title="Session leases">
      <ErrorBox message={sessions.error} />
      {sessions.data && (
        <table className="grid-table">
          <thead><tr><th>Session</th><th>Agent</th><th>Started</th><th>Ends</th><th>State</th></tr></thead>
          <tbody>
            {[...sessions.data.leases, ...sessions.data.recently_ended].map((l: any) => (
              <tr key={l.session_id + l.started_at}><td className="font-mono text-xs">{l.session_id}</td><td>{l.agent_type}</td><td className="text-xs" title={l.started_at}>{when(l.started_at)}</td><td className="text-xs" title={l.ended_at ?? l.expires_at}>{when(l.ended_at ?? l.expires_at)}</td><td>{l.active ? 'active' : 'ended'}</td></tr>
            ))}
            {sessions.data.leases.length + sessions.data.recently_ended.length === 0 && <tr><td colSpan={5} className="muted">No session in the last hour.</td></tr>}
          </tbody>
        </table>
      )}
    </Section>
  );
}

function Artifacts({ project }: { project?: Project }) {
  const stats = useAsync(() => api.get('/api/v1/artifacts/expansion-stats'), []);
  const [ref, setRef] = useState('');
  const [found, setFound] = useState<any>(null);
  const lookup = useAction(async () => {
    const id = ref.trim().replace(/^mnera:\/\/artifact\//, '');
    setFound(await api.get(`/api/v1/artifacts/${encodeURIComponent(id)}?project=${encodeURIComponent(project ? requestName(project) : '')}`));
  });
  return (
    <Section title="Artifacts">
      {stats.data && (
        <p className="mb-2 text-sm">
          {stats.data.expansion_count} expansions · average {Number(stats.data.average_latency_ms).toFixed(1)} ms · average {Number(stats.data.average_returned_tokens).toFixed(0)} tokens returned
        </p>
      )}
      <form className="flex gap-2" onSubmit={(e) => { e.preventDefault(); lookup.run(); }}>
        <input className="input" placeholder="mnera://artifact/<id>" value={ref} onChange={(e) => setRef(e.target.value)} aria-label="Artifact reference" />
        <button className="btn whitespace-nowrap">Look up</button>
      </form>
      <ErrorBox message={lookup.error || stats.error} />
      {found && (
        <dl className="mt-2 grid grid-cols-[10rem_1fr] gap-y-1 text-xs" aria-label="Artifact">
          {Object.entries(found as Record<string, unknown>).map(([k, v]) => (
            <div key={k} className="contents">
              <dt className="muted">{k.replace(/_/g, ' ')}</dt>
              <dd className="break-all">{v === null || v === undefined ? '—' : typeof v === 'object' ? Object.entries(v as Record<string, unknown>).map(([a, b]) => `${a.replace(/_/g, ' ')}: ${String(b)}`).join(' · ') || '—' : String(v)}</dd>
            </div>
          ))}
        </dl>
      )}
    </Section>
  );
}

export default function Projects() {
  const { projects, loaded, selected, setSelected, error } = useProjects();
  // The picker's choice, and nothing while it says "All projects".
  const project = projects.find((p) => p.id === selected);
  return (
    <div className="space-y-4">
      <ErrorBox message={error} />
      {!loaded ? (
        error ? null : <Skeleton rows={2} />
      ) : projects.length === 0 ? (
        <p className="card text-sm muted" data-testid="projects-empty">
          No projects yet. A project appears here once an agent (or the Remember form) stores a memory in it.
        </p>
      ) : (
        <div className="grid grid-cols-2 gap-3 lg:grid-cols-4" aria-label="Projects">
          {projects.map((p) => (
            <button key={p.id} className={`text-left ${p.id === project?.id ? 'ring-2 ring-indigo-500 rounded-lg' : ''}`} aria-pressed={p.id === project?.id} onClick={() => setSelected(p.id)} data-project-card={p.name}>
              <Stat label={p.name} value={p.active} hint={p.stored !== null ? `active memories · ${p.stored - p.active} archived` : 'active memories'} />
            </button>
          ))}
        </div>
      )}
      {loaded && projects.length > 0 && !project && (
        <p className="card text-sm muted" data-testid="projects-choose">
          Choose a project (a card above, or the picker) to see the context an agent receives for it and its session leases.
        </p>
      )}
      {project && (
        <>
          <h2 className="text-lg font-semibold" dir="auto">{project.name}</h2>
          <ContextPreview project={project} />
          <Sessions project={project} />
        </>
      )}
      <Artifacts project={project} />
    </div>
  );
}
