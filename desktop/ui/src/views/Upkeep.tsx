// Keeping the corpus healthy: audits and their findings, pruning with a preview, reasoning passes
// and the WAL checkpoint.
import { useMemo, useState } from 'react';
import { Link } from 'react-router-dom';
import { ErrorBox, Notice, Running, Section, useConfirm } from '../components/ui';
import { api } from '../lib/engine';
import { MemoryLink, useMemoryTexts } from '../lib/memoryText';
import { DEFAULT_PROJECT_ID, activeCount, useProjects } from '../lib/projects';
import { useAction, useAsync } from '../lib/useAsync';

const SEVERITY = { high: 'text-red-600', medium: 'text-amber-600', low: 'text-zinc-500' } as Record<string, string>;

// The memories an audit named, each as its first words and a link that opens it.
function MemoryList({ ids }: { ids: string[] }) {
  const memories = useMemoryTexts(ids);
  return (
    <ul className="mt-1 space-y-0.5 text-xs">
      {ids.map((id) => <li key={id} className="flex min-w-0"><MemoryLink id={id} memory={memories.get(id)} /></li>)}
    </ul>
  );
}

// The active memories an audit's scope holds: the default project's (global), the project's
// (project), or both (cross).
async function scopeCount(scope: string, projectId: string | null | undefined): Promise<number> {
  const project = projectId && projectId !== DEFAULT_PROJECT_ID ? await activeCount(projectId) : 0;
  if (scope === 'project') return project;
  const defaults = await activeCount(DEFAULT_PROJECT_ID);
  return scope === 'global' ? defaults : project + defaults;
}

// What an audit looked at, against what its scope holds: each of its lists is the newest 200
// active memories of one project, and the global scope is the default project alone.
function Coverage({ run }: { run: any }) {
  const { nameOf } = useProjects();
  const held = useAsync(() => scopeCount(run.scope, run.project_id), [run.run_id]);
  if (held.data === undefined) return null;
  const project = run.project_id ? nameOf(run.project_id) : '';
  const which = run.scope === 'global'
    ? 'the default project (the global scope covers only that one)'
    : run.scope === 'project'
      ? project || 'no project (pick a project at the top)'
      : `${project || 'no project'} and the default project`;
  return (
    <p className="text-xs muted" data-testid="audit-coverage">
      This audit looked at {run.memories_analyzed} of the {held.data} active memories of {which}
      {run.memories_analyzed < held.data ? ': at most the newest 200 active memories of each project.' : '.'}
    </p>
  );
}

function Audit() {
  const { selected, nameOf } = useProjects();
  const [scope, setScope] = useState('global');
  const [run, setRun] = useState<any>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [notice, setNotice] = useState('');
  const [merged, setMerged] = useState('');
  const { ask, dialog } = useConfirm();
  const history = useAsync(() => api.get('/api/v1/memories/audit/history?limit=10'), [run?.run_id]);
  const audit = useAction(async () => {
    const body: Record<string, unknown> = { scope };
    if (scope !== 'global' && selected) body.project_id = selected;
    const answer = await api.post('/api/v1/memories/audit', body);
    setRun(answer);
    setChosen(new Set());
    setNotice('');
  });
  const open = useAction(async (id: string) => { setRun(await api.get(`/api/v1/memories/audit/${encodeURIComponent(id)}`)); setChosen(new Set()); });
  const apply = useAction(async () => {
    const answer = await api.post('/api/v1/memories/audit/apply', { run_id: run.run_id, finding_ids: [...chosen] });
    setNotice(`${answer.applied} findings applied, ${answer.skipped} skipped`);
    setChosen(new Set());
  });
  const suppress = useAction(async (f: any) => {
    await api.post('/api/v1/memories/audit/suppress', { finding_fingerprint: f.id, reason: 'dismissed in the desktop app', scope: run.scope, ...(run.project_id ? { project_id: run.project_id } : {}) });
    setNotice('Finding suppressed: the next audit leaves it out');
  });
  const merge = useAction(async (f: any) => {
    const answer = await api.post('/api/v1/memories/audit/merge', { memory_ids: f.memory_ids, scope: run.scope });
    setNotice(`${answer.archived_ids.length} memories merged into one new memory`);
    setMerged(answer.merged_id);
  });
  const groups = useMemo(() => {
    const g = new Map<string, any[]>();
    for (const f of run?.findings ?? []) g.set(f.category, [...(g.get(f.category) ?? []), f]);
    return [...g.entries()];
  }, [run]);
  const toggle = (id: string) => { const n = new Set(chosen); n.has(id) ? n.delete(id) : n.add(id); setChosen(n); };
  return (
    <Section
      title="Audit"
      actions={
        <span className="flex items-center gap-2">
          <select className="input w-56" aria-label="Audit scope" value={scope} onChange={(e) => setScope(e.target.value)}>
            <option value="global">Default project</option>
            <option value="project">Chosen project</option>
            <option value="cross">Chosen project and default</option>
          </select>
          <button className="btn btn-primary" onClick={() => audit.run()} disabled={audit.running}>Run audit</button>
        </span>
      }
    >
      {dialog}
      {scope !== 'global' && <p className="mb-2 text-xs muted">Project: {selected ? nameOf(selected) : 'none chosen: pick one at the top, or the audit finds no project memories'}</p>}
      {audit.running && <Running label="Auditing" elapsed={audit.elapsed} />}
      <ErrorBox message={audit.error || apply.error || suppress.error || merge.error || open.error} />
      {notice && <Notice>{notice}{merged && <> <Link className="text-indigo-700 underline dark:text-indigo-300" to={`/memories?id=${merged}`}>Open it</Link></>}</Notice>}
      {run && (
        <div className="space-y-3" data-testid="audit-run">
          <p className="text-sm">{run.findings.length} {run.findings.length === 1 ? 'finding' : 'findings'} over {run.memories_analyzed} memories{run.suppressed_count ? `, ${run.suppressed_count} suppressed` : ''} <span className="muted">({run.scope}, {new Date(run.run_at).toLocaleString()})</span>.</p>
          <Coverage run={run} />
          {groups.map(([category, findings]) => (
            <div key={category}>
              <h3 className="label">{category} ({findings.length})</h3>
              <ul className="space-y-1">
                {findings.map((f) => (
                  <li key={f.id} className="flex items-start gap-2 rounded border border-zinc-200 p-2 text-sm dark:border-zinc-800" data-finding-id={f.id}>
                    <input type="checkbox" aria-label={`Choose finding ${f.id}`} checked={chosen.has(f.id)} onChange={() => toggle(f.id)} className="mt-1" />
                    <div className="flex-1">
                      <div><span className={`font-medium ${SEVERITY[f.severity] ?? ''}`}>{f.severity}</span> <bdi>{f.finding}</bdi></div>
                      {f.suggested_fix && <div className="text-xs muted">Fix: <bdi>{f.suggested_fix}</bdi></div>}
                      {f.memory_ids.length > 0 && <MemoryList ids={f.memory_ids} />}
                    </div>
                    <button className="btn" onClick={() => suppress.run(f)}>Suppress</button>
                    {f.memory_ids.length >= 2 && <button className="btn" onClick={() => ask(`Merge ${f.memory_ids.length} memories into one and archive them?`, `Merge ${f.memory_ids.length} memories`, () => merge.run(f))}>Merge</button>}
                  </li>
                ))}
              </ul>
            </div>
          ))}
          {run.findings.length > 0 && (
            <button className="btn btn-danger" disabled={chosen.size === 0 || apply.running} onClick={() => ask(`Apply ${chosen.size} findings? Memories they name may be merged or archived.`, `Apply ${chosen.size} findings`, () => apply.run())}>
              Apply {chosen.size} chosen
            </button>
          )}
        </div>
      )}
      {(history.data?.runs ?? []).length > 0 && (
        <details className="mt-3">
          <summary className="cursor-pointer text-sm muted">Earlier runs</summary>
          <ul className="mt-1 text-sm">
            {history.data.runs.map((r: any) => (
              <li key={r.id}><button className="text-indigo-600 hover:underline dark:text-indigo-400" onClick={() => open.run(r.id)}>{r.run_at}</button> {r.scope} · {Object.values(r.finding_counts as Record<string, number>).reduce((a, b) => a + b, 0)} findings</li>
            ))}
          </ul>
        </details>
      )}
    </Section>
  );
}

const PRUNE_LABELS = {
  min_age_days: 'Older than (days)',
  max_importance: 'Importance at most',
  max_access_count: 'Recalled at most (times)',
  dedup_threshold: 'Duplicate from similarity',
};

function Prune() {
  const { selected } = useProjects();
  const [params, setParams] = useState({ min_age_days: 30, max_importance: 0.25, max_access_count: 1, dedup_threshold: 0.97 });
  const [preview, setPreview] = useState<any>(null);
  const [notice, setNotice] = useState('');
  const { ask, dialog } = useConfirm();
  const body = (dry_run: boolean) => ({ ...params, dry_run, ...(selected ? { project_id: selected } : {}) });
  const dry = useAction(async () => { setPreview(await api.post('/api/v1/memories/prune', body(true))); setNotice(''); });
  const apply = useAction(async () => {
    const answer = await api.post('/api/v1/memories/prune', body(false));
    setNotice(`${answer.archived_stale_count + answer.archived_dupes_count} memories archived`);
    setPreview(null);
  });
  const count = preview ? preview.archived_stale_count + preview.archived_dupes_count : 0;
  return (
    <Section title="Prune">
      {dialog}
      <div className="mb-2 grid grid-cols-2 gap-2 md:grid-cols-4">
        {(Object.keys(params) as (keyof typeof params)[]).map((k) => (
          <label key={k} className="text-xs"><span className="label">{PRUNE_LABELS[k]}</span>
            <input type="number" step="any" className="input" value={params[k]} onChange={(e) => setParams({ ...params, [k]: Number(e.target.value) })} />
          </label>
        ))}
      </div>
      <button className="btn" onClick={() => dry.run()} disabled={dry.running}>Preview (dry run)</button>
      {dry.running && <Running label="Looking for stale and duplicate memories" elapsed={dry.elapsed} />}
      <ErrorBox message={dry.error || apply.error} />
      {notice && <Notice>{notice}</Notice>}
      {preview && (
        <div className="mt-3 space-y-2 text-sm" data-testid="prune-preview">
          <p>{preview.archived_stale_count} stale and {preview.archived_dupes_count} duplicate memories would be archived.</p>
          <ul className="max-h-64 overflow-y-auto font-mono text-xs">
            {preview.stale_previews.map((m: any) => <li key={m.id} className="flex min-w-0 gap-1 text-red-700 dark:text-red-400"><span className="shrink-0">- stale:</span><MemoryLink id={m.id} memory={m} showType={false} /></li>)}
            {preview.dupe_previews.map((p: any) => <DuplicateLine key={p.drop_id} preview={p} />)}
          </ul>
          {count > 0 && <button className="btn btn-danger" onClick={() => ask(`Archive ${count} memories?`, `Archive ${count} memories`, () => apply.run())}>Apply</button>}
        </div>
      )}
    </Section>
  );
}

function DuplicateLine({ preview }: { preview: any }) {
  const memories = useMemoryTexts([preview.drop_id, preview.keep_id]);
  return (
    <li className="flex min-w-0 flex-wrap gap-1 text-amber-700 dark:text-amber-400">
      <span className="shrink-0">- duplicate:</span><MemoryLink id={preview.drop_id} memory={memories.get(preview.drop_id)} showType={false} />
      <span className="shrink-0">repeats</span><MemoryLink id={preview.keep_id} memory={memories.get(preview.keep_id)} showType={false} />
      <span className="shrink-0">(similarity {Number(preview.similarity).toFixed(2)})</span>
    </li>
  );
}

function Reasoning() {
  const { selected } = useProjects();
  const [result, setResult] = useState<{ kind: string; data: any } | null>(null);
  const reason = useAction(async (kind: string) => setResult({ kind, data: await api.post(`/api/v1/reasoning/${kind}`, selected ? { project_id: selected } : {}) }));
  return (
    <Section title="Reasoning" actions={<span className="flex gap-2">{([['synthesize', 'Sum up'], ['patterns', 'Find patterns'], ['contradictions', 'Find contradictions']] as const).map(([k, label]) => <button key={k} className="btn" disabled={reason.running} onClick={() => reason.run(k)}>{label}</button>)}</span>}>
      {reason.running && <Running label="Asking the model" elapsed={reason.elapsed} />}
      <ErrorBox message={reason.error} />
      {result?.kind === 'synthesize' && <p className="text-sm"><bdi>{result.data.insight ?? 'No insight.'}</bdi> <span className="muted">({result.data.source_count} memories)</span> {result.data.memory_id && <Link className="text-indigo-600 dark:text-indigo-400" to={`/memories?id=${result.data.memory_id}`}>stored</Link>}</p>}
      {result?.kind === 'patterns' && <div className="text-sm"><p dir="auto">{result.data.summary}</p><ul className="list-disc pl-5">{(result.data.patterns ?? []).map((p: any, i: number) => <li key={i} dir="auto">{typeof p === 'string' ? p : JSON.stringify(p)}</li>)}</ul></div>}
      {result?.kind === 'contradictions' && <ul className="text-sm">{result.data.contradictions.length === 0 ? <li className="muted">No contradiction among {result.data.memories_analyzed} memories.</li> : result.data.contradictions.map((c: any, i: number) => <li key={i}><bdi>{c.conflict}</bdi> <span className="muted">(confidence {c.confidence})</span><MemoryList ids={c.memory_ids ?? []} /></li>)}</ul>}
    </Section>
  );
}

// The checkpoint's answer as a sentence.
export function checkpointText(a: any): string {
  if (!a || typeof a !== 'object') return 'Checkpoint done.';
  const frames = Number(a.checkpointed_frames ?? 0);
  const log = Number(a.log_frames ?? 0);
  const moved = log === 0 ? 'The write-ahead log was already empty' : `${frames} of ${log} logged pages were written into the database`;
  const busy = a.busy ? ' Another reader kept part of the log busy; the next checkpoint finishes it.' : '';
  const wal = typeof a.wal_bytes === 'number' ? ` The log now holds ${(a.wal_bytes / 1024).toFixed(a.wal_bytes ? 1 : 0)} KiB.` : '';
  return `${moved}.${wal}${busy}`;
}

function Checkpoint() {
  const [notice, setNotice] = useState('');
  const cp = useAction(async () => setNotice(checkpointText(await api.post('/api/v1/maintenance/checkpoint', {}))));
  return (
    <Section title="Database" actions={<button className="btn" onClick={() => cp.run()} disabled={cp.running}>Write the log into the database</button>}>
      <p className="text-sm muted">The engine writes changes to a log first (WAL) and folds it into the database now and then; this does it now.</p>
      <ErrorBox message={cp.error} />
      {notice && <Notice>{notice}</Notice>}
    </Section>
  );
}

export default function Upkeep() {
  return (
    <div className="space-y-4">
      <Audit />
      <Prune />
      <Reasoning />
      <Checkpoint />
    </div>
  );
}
