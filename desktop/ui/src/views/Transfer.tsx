// Moving memories in and out: archives, instruction files and the onboarding scan.
import { useEffect, useState } from 'react';
import { ErrorBox, Notice, Running, Section, TypeBadge, useConfirm } from '../components/ui';
import { api } from '../lib/engine';
import { useProjects } from '../lib/projects';
import { listen } from '../lib/shell';
import { useAction } from '../lib/useAsync';

// What an archive holds, in words: "audit_runs" is "audit runs", one of a kind is singular.
const KIND_NAMES: Record<string, [string, string]> = {
  memories: ['memory', 'memories'], projects: ['project', 'projects'], audit_runs: ['audit run', 'audit runs'], vectors: ['vector', 'vectors'],
};
function kindName(kind: string, n: number) {
  const names = KIND_NAMES[kind] ?? [kind.replace(/_/g, ' '), kind.replace(/_/g, ' ')];
  return n === 1 ? names[0] : names[1];
}
function total(o: Record<string, number> | undefined) {
  return Object.values(o ?? {}).reduce((a, b) => a + Number(b || 0), 0);
}
// Records an import would add: vectors alone are not new, as an archive's vectors are written again
// onto the memories already here that they belong to.
function newRecords(o: Record<string, number> | undefined) {
  return Object.entries(o ?? {}).reduce((a, [k, v]) => (k === 'vectors' ? a : a + Number(v || 0)), 0);
}
function counts(o: Record<string, number> | undefined) {
  const parts = Object.entries(o ?? {}).filter(([, v]) => Number(v) > 0).map(([k, v]) => `${v} ${kindName(k, Number(v))}`);
  return parts.join(', ') || 'nothing';
}

// Inserted and skipped counts side by side, one row per kind of record.
function CountTable({ inserted, skipped, insertedLabel, skippedLabel }: { inserted?: Record<string, number>; skipped?: Record<string, number>; insertedLabel: string; skippedLabel: string }) {
  const kinds = [...new Set([...Object.keys(inserted ?? {}), ...Object.keys(skipped ?? {})])];
  return (
    <table className="grid-table my-2 max-w-md" aria-label="Archive counts">
      <thead><tr><th></th><th className="text-right">{insertedLabel}</th><th className="text-right">{skippedLabel}</th></tr></thead>
      <tbody>
        {kinds.map((k) => (
          <tr key={k}><td>{kindName(k, 2)}</td><td className="text-right">{inserted?.[k] ?? 0}</td><td className="text-right">{skipped?.[k] ?? 0}</td></tr>
        ))}
      </tbody>
    </table>
  );
}

// A day as YYYY-MM-DD in the user's own time zone.
function isoDay(d: Date) {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// The name an export is saved under: what it holds and the day it was made, so that exports of
// different scopes and days sit side by side ("mnera-all-2026-03-02.mnerapack",
// "mnera-memories-since-2026-01-01-2026-03-02.mnerapack"). The engine names every archive alike.
export function exportFileName(scope: Record<string, boolean>, since: string, today = new Date()) {
  const kinds = Object.entries(scope).filter(([, on]) => on).map(([k]) => k.replace(/_/g, '-'));
  const parts = [kinds.length === Object.keys(scope).length ? 'all' : kinds.join('-') || 'nothing'];
  if (since) parts.push(`since-${since}`);
  return `mnera-${parts.join('-')}-${isoDay(today)}.mnerapack`;
}

function Export() {
  const [scope, setScope] = useState({ memories: true, projects: true, audit_runs: true });
  const [since, setSince] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [saved, setSaved] = useState('');
  // Inside the desktop window the shell saves downloads and says where.
  useEffect(() => listen('download-finished', (p: any) => setSaved(`Saved to ${p?.path ?? p}`)), []);
  const run = useAction(async () => {
    const body: Record<string, unknown> = { ...scope };
    if (since) body.since = since;
    if (passphrase) body.passphrase = passphrase;
    const blob = await api.download('/api/v1/export', body);
    const filename = exportFileName(scope, since);
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = filename;
    document.body.appendChild(a);
    a.click();
    a.remove();
    window.setTimeout(() => URL.revokeObjectURL(url), 10000);
    setSaved(`Exported ${(blob.size / 1024).toFixed(1)} KiB as ${filename}${passphrase ? ' (encrypted)' : ''}`);
  });
  return (
    <Section title="Export an archive">
      <div className="flex flex-wrap items-end gap-3 text-sm">
        {(Object.keys(scope) as (keyof typeof scope)[]).map((k) => (
          <label key={k} className="flex items-center gap-1.5"><input type="checkbox" checked={scope[k]} onChange={(e) => setScope({ ...scope, [k]: e.target.checked })} /> {k.replace('_', ' ')}</label>
        ))}
        <label><span className="label">Since</span><input type="date" className="input" value={since} onChange={(e) => setSince(e.target.value)} /></label>
        <label><span className="label">Passphrase (optional)</span><input type="password" className="input" autoComplete="new-password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} /></label>
        <button className="btn btn-primary" onClick={() => run.run()} disabled={run.running}>Export</button>
      </div>
      {run.running && <Running label="Exporting" elapsed={run.elapsed} />}
      <ErrorBox message={run.error} />
      {saved && <Notice>{saved}</Notice>}
    </Section>
  );
}

function Import() {
  const [file, setFile] = useState<File | null>(null);
  const [passphrase, setPassphrase] = useState('');
  const [dry, setDry] = useState<any>(null);
  const [done, setDone] = useState<any>(null);
  const { ask, dialog } = useConfirm();
  const send = async (dryRun: boolean) => {
    const form = new FormData();
    form.append('file', file!, file!.name);
    if (passphrase) form.append('passphrase', passphrase);
    return api.upload(`/api/v1/import${dryRun ? '?dry_run=true' : ''}`, form);
  };
  const check = useAction(async () => { setDone(null); setDry(await send(true)); });
  const apply = useAction(async () => { setDone(await send(false)); setDry(null); });
  return (
    <Section title="Import an archive">
      {dialog}
      <div className="flex flex-wrap items-end gap-3 text-sm">
        <input type="file" aria-label="Archive file" accept=".mnerapack,application/x-mnerapack" onChange={(e) => { setFile(e.target.files?.[0] ?? null); setDry(null); setDone(null); }} />
        <label><span className="label">Passphrase</span><input type="password" className="input" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} /></label>
        <button className="btn" disabled={!file || check.running} onClick={() => check.run()}>Check (dry run)</button>
      </div>
      {(check.running || apply.running) && <Running label="Reading the archive" elapsed={check.elapsed || apply.elapsed} />}
      <ErrorBox message={check.error || apply.error} />
      {dry && (
        <div className="mt-2 text-sm" data-testid="import-dry-run">
          {newRecords(dry.inserted) > 0 ? (
            <p>Would insert {counts(dry.inserted)}; {total(dry.skipped) > 0 ? `${counts(dry.skipped)} already here would be skipped.` : 'nothing would be skipped.'}</p>
          ) : (
            <p data-testid="import-nothing-new">Nothing new: everything in this archive is already here{total(dry.skipped) > 0 ? ` (${counts(dry.skipped)})` : ''}. There is nothing to import{Number(dry.inserted?.vectors || 0) > 0 ? '; an import would only write the archive\'s vectors again onto those memories' : ''}.</p>
          )}
          <CountTable inserted={dry.inserted} skipped={dry.skipped} insertedLabel="would insert" skippedLabel="would skip" />
          {dry.errors?.length > 0 && <ErrorBox message={dry.errors.join('; ')} />}
          {newRecords(dry.inserted) > 0 && <button className="btn btn-danger mt-2" onClick={() => ask(`Import ${counts(dry.inserted)}?`, 'Import', () => apply.run())}>Import</button>}
        </div>
      )}
      {done && (
        <Notice>
          Inserted {counts(done.inserted)}; skipped {counts(done.skipped)}.
          <CountTable inserted={done.inserted} skipped={done.skipped} insertedLabel="inserted" skippedLabel="skipped" />
        </Notice>
      )}
    </Section>
  );
}

function DraftList({ drafts, chosen, setChosen }: { drafts: any[]; chosen?: Set<number>; setChosen?: (s: Set<number>) => void }) {
  return (
    <ul className="max-h-72 space-y-1 overflow-y-auto text-xs">
      {drafts.map((d, i) => (
        <li key={i} className="flex items-start gap-2">
          {chosen && setChosen && <input type="checkbox" aria-label={`Choose draft ${i + 1}`} checked={chosen.has(i)} onChange={() => { const n = new Set(chosen); n.has(i) ? n.delete(i) : n.add(i); setChosen(n); }} />}
          <TypeBadge type={d.memory_type} /> <span dir="auto">{d.content}</span>
        </li>
      ))}
    </ul>
  );
}

function ForeignImport() {
  const { refresh } = useProjects();
  const [file, setFile] = useState<File | null>(null);
  const [format, setFormat] = useState('auto');
  const [project, setProject] = useState('');
  const [answer, setAnswer] = useState<any>(null);
  const send = useAction(async (dryRun: boolean) => {
    const form = new FormData();
    form.append('file', file!, file!.name);
    form.append('format', format);
    if (project.trim()) form.append('project', project.trim());
    setAnswer(await api.upload(`/api/v1/import/foreign${dryRun ? '?dry_run=true' : ''}`, form));
    if (!dryRun) refresh();
  });
  return (
    <Section title="Import an instruction file">
      <div className="flex flex-wrap items-end gap-3 text-sm">
        <input type="file" aria-label="Instruction file" accept=".md" onChange={(e) => { setFile(e.target.files?.[0] ?? null); setAnswer(null); }} />
        <label><span className="label">Format</span>
          <select className="input" value={format} onChange={(e) => setFormat(e.target.value)}>
            {['auto', 'claude-md', 'codex-agents', 'gemini-md', 'claude-memory'].map((f) => <option key={f}>{f}</option>)}
          </select>
        </label>
        <label><span className="label">Project name</span><input className="input" value={project} onChange={(e) => setProject(e.target.value)} placeholder="default project" /></label>
        <button className="btn" disabled={!file || send.running} onClick={() => send.run(true)}>Preview</button>
        <button className="btn btn-primary" disabled={!file || send.running} onClick={() => send.run(false)}>Import</button>
      </div>
      <ErrorBox message={send.error} />
      {answer && (
        <div className="mt-2 text-sm">
          <p>{answer.source_format}: {answer.drafts.length} drafts{answer.dry_run ? '' : `, ${answer.inserted} inserted`}.</p>
          <DraftList drafts={answer.drafts} />
        </div>
      )}
    </Section>
  );
}

function Onboarding() {
  const [paths, setPaths] = useState('');
  const [findings, setFindings] = useState<any[] | null>(null);
  const [chosen, setChosen] = useState<Set<number>>(new Set());
  const [notice, setNotice] = useState('');
  const { refresh } = useProjects();
  const all = (findings ?? []).flatMap((f) => f.drafts);
  const scan = useAction(async () => {
    const qs = new URLSearchParams();
    paths.split('\n').map((p) => p.trim()).filter(Boolean).forEach((p) => qs.append('path', p));
    const answer = await api.get(`/api/v1/onboarding/scan${qs.toString() ? `?${qs}` : ''}`);
    setFindings(answer.findings);
    setChosen(new Set(answer.findings.flatMap((f: any) => f.drafts).map((_: any, i: number) => i)));
    setNotice('');
  });
  const importChosen = useAction(async () => {
    const answer = await api.post('/api/v1/onboarding/import', { drafts: all.filter((_, i) => chosen.has(i)) });
    setNotice(`${answer.inserted} memories imported, ${answer.skipped} already known`);
    refresh();
  });
  let offset = 0;
  return (
    <Section title="Onboarding scan">
      <p className="mb-2 text-sm muted">Finds CLAUDE.md, AGENTS.md, GEMINI.md and Claude memory indexes. Leave empty for ~/.claude, ~/.codex, ~/.gemini and the engine's working folder.</p>
      <textarea className="input h-16" aria-label="Scan paths" placeholder="One folder a line" value={paths} onChange={(e) => setPaths(e.target.value)} />
      <button className="btn mt-2" onClick={() => scan.run()} disabled={scan.running}>Scan</button>
      {scan.running && <Running label="Scanning" elapsed={scan.elapsed} />}
      <ErrorBox message={scan.error || importChosen.error} />
      {notice && <Notice>{notice}</Notice>}
      {findings && (
        <div className="mt-3 space-y-3" data-testid="onboarding-findings">
          {findings.length === 0 && <p className="text-sm muted">No instruction files found.</p>}
          {findings.map((f) => {
            const start = offset;
            offset += f.drafts.length;
            const local = new Set([...chosen].filter((i) => i >= start && i < offset).map((i) => i - start));
            return (
              <div key={f.path}>
                <div className="text-sm"><code>{f.path}</code> <span className="muted">{f.source_format} · {f.drafts.length} drafts</span></div>
                <DraftList drafts={f.drafts} chosen={local} setChosen={(s) => setChosen(new Set([...[...chosen].filter((i) => i < start || i >= start + f.drafts.length), ...[...s].map((i) => i + start)]))} />
              </div>
            );
          })}
          {all.length > 0 && <button className="btn btn-primary" disabled={chosen.size === 0 || importChosen.running} onClick={() => importChosen.run()}>Import {chosen.size} chosen</button>}
        </div>
      )}
    </Section>
  );
}

export default function Transfer() {
  return (
    <div className="space-y-4">
      <Export />
      <Import />
      <ForeignImport />
      <Onboarding />
    </div>
  );
}
