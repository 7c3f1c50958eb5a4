// Settings: the engine key, the model provider, the workspace watcher, the shell's run mode and
// start at login, the Docker stack, agent integrations and diagnostics.
import { useState } from 'react';
import { ErrorBox, Notice, Running, Section, Skeleton } from '../components/ui';
import { api, engineUrl, hasApiKey, setApiKey } from '../lib/engine';
import { useEngineState } from '../lib/engineState';
import { inShell, invoke } from '../lib/shell';
import { useAction, useAsync } from '../lib/useAsync';

type Provider = { provider: string; ollama_url: string; lm_studio_url: string; openai_api_key: string; anthropic_api_key: string };

function EngineKey() {
  const [key, setKey] = useState('');
  const [set, setSet] = useState(hasApiKey());
  return (
    <Section title="Engine">
      <p className="mb-2 text-sm">Address: <code>{engineUrl()}</code>. An engine started with an API key refuses calls without it; the key is kept in this window's memory only.</p>
      <form className="flex gap-2" onSubmit={(e) => { e.preventDefault(); setApiKey(key); setSet(hasApiKey()); setKey(''); }}>
        <input type="password" className="input w-80" aria-label="API key" placeholder={set ? 'Key set: enter a new one' : 'API key'} value={key} onChange={(e) => setKey(e.target.value)} />
        <button className="btn">{set ? 'Replace key' : 'Use key'}</button>
        {set && <button type="button" className="btn" onClick={() => { setApiKey(''); setSet(false); }}>Forget key</button>}
      </form>
    </Section>
  );
}

// The defaults each side answers while no settings file exists: the shell's has no provider, the
// engine's names "ollama".
const ENGINE_DEFAULTS: Provider = { provider: 'ollama', ollama_url: 'http://127.0.0.1:11434', lm_studio_url: 'http://127.0.0.1:1234', openai_api_key: '', anthropic_api_key: '' };
export const NO_PROVIDER_TEXT = 'No provider has been chosen yet.';

function noneChosen(config: Provider | undefined, fromShell: boolean) {
  if (!config) return false;
  if (fromShell) return config.provider === '';
  return (Object.keys(ENGINE_DEFAULTS) as (keyof Provider)[]).every((k) => config[k] === ENGINE_DEFAULTS[k]);
}

const mask = (key: string) => (key ? `${'•'.repeat(Math.max(0, key.length - 4))}${key.slice(-4)}` : '');

// What the engine really embeds and generates through, as its health probe says: the local-model
// service it found, whatever provider is chosen below (the engine does not read that choice). The
// probe is the top bar's, read again every few seconds, so this line and the top bar agree.
function ModelService() {
  const engine = useEngineState();
  const h = engine.health;
  if (!h) return engine.level === 'unreachable' ? <p className="mb-3 text-sm muted" data-testid="model-service">{engine.text}</p> : <Skeleton rows={1} />;
  return (
    <p className="mb-3 text-sm" data-testid="model-service">
      The engine embeds and generates through the local-model service Agent Tollvex (embedding model <code>{h.embed_model}</code>, generation model <code>{h.extract_model}</code>),{' '}
      {h.tollvex_healthy ? 'which answers now.' : 'which does not answer now: the engine refuses new memories until it is back, and recall uses keywords.'}{' '}
      <span className="muted">The provider below is kept for this app; the engine does not use it.</span>
    </p>
  );
}

function ModelProvider() {
  const shell = inShell();
  const load = () => (shell ? invoke<Provider>('get_llm_provider_config') : api.get<Provider>('/api/v1/settings/llm-provider'));
  const current = useAsync(load, []);
  const [draft, setDraft] = useState<Partial<Provider>>({});
  const [notice, setNotice] = useState('');
  const save = useAction(async () => {
    const config = { ...(current.data as Provider), ...draft };
    if (shell) {
      if (!(await invoke<boolean>('set_llm_provider_config', { config }))) throw new Error('The settings file could not be written');
    } else {
      await api.post('/api/v1/settings/llm-provider', config);
    }
    setNotice('Saved');
    setDraft({});
    current.reload();
  });
  const value = (k: keyof Provider) => (draft[k] ?? current.data?.[k] ?? '') as string;
  const unchosen = noneChosen(current.data, shell);
  return (
    <Section title="Model provider">
      <ModelService />
      <ErrorBox message={current.error || save.error} />
      {notice && <Notice>{notice}</Notice>}
      {unchosen && (
        <p className="mb-3 text-sm" data-testid="provider-none">
          {NO_PROVIDER_TEXT}{' '}
          <span className="muted">Choose one below and save.</span>
        </p>
      )}
      {current.data && (
        <form className="grid grid-cols-2 gap-3" onSubmit={(e) => { e.preventDefault(); save.run(); }}>
          <label><span className="label">Provider</span>
            <select className="input" value={value('provider')} onChange={(e) => setDraft({ ...draft, provider: e.target.value })}>
              {['', 'ollama', 'lmstudio', 'openai', 'anthropic'].concat(value('provider') && !['ollama', 'lmstudio', 'openai', 'anthropic'].includes(value('provider')) ? [value('provider')] : []).map((p) => <option key={p} value={p}>{p || 'none chosen'}{p && p === value('provider') && unchosen && !draft.provider ? ' (assumed: none chosen yet)' : ''}</option>)}
            </select>
          </label>
          <span />
          <label><span className="label">Ollama address</span><input className="input" value={value('ollama_url')} onChange={(e) => setDraft({ ...draft, ollama_url: e.target.value })} /></label>
          <label><span className="label">LM Studio address</span><input className="input" value={value('lm_studio_url')} onChange={(e) => setDraft({ ...draft, lm_studio_url: e.target.value })} /></label>
          {(['openai_api_key', 'anthropic_api_key'] as const).map((k) => (
            <label key={k}><span className="label">{k === 'openai_api_key' ? 'OpenAI key' : 'Anthropic key'}</span>
              <input type="password" className="input" placeholder={mask(current.data![k]) || 'not set'} value={draft[k] ?? ''} onChange={(e) => setDraft({ ...draft, [k]: e.target.value })} autoComplete="off" />
            </label>
          ))}
          <div><button className="btn btn-primary" disabled={save.running || Object.keys(draft).length === 0}>Save</button></div>
        </form>
      )}
    </Section>
  );
}

function Watcher() {
  const status = useAsync(() => api.get('/api/v1/watcher/status'), []);
  const [paths, setPaths] = useState<string | null>(null);
  const act = useAction(async (what: 'enable' | 'disable' | 'paths') => {
    if (what === 'paths') await api.post('/api/v1/watcher/paths', { paths: (paths ?? '').split('\n').map((p) => p.trim()).filter(Boolean) });
    else await api.post(`/api/v1/watcher/${what}`, {});
    setPaths(null);
    status.reload();
  });
  return (
    <Section title="Workspace watcher">
      <ErrorBox message={status.error || act.error} />
      {status.data && (
        <div className="space-y-2 text-sm">
          <p>The watcher is <strong data-testid="watcher-state">{status.data.enabled ? 'on' : 'off'}</strong>. It turns text added to instruction files into memories.</p>
          <textarea className="input h-20" aria-label="Watched folders" value={paths ?? status.data.paths.join('\n')} onChange={(e) => setPaths(e.target.value)} />
          <div className="flex gap-2">
            <button className="btn" disabled={paths === null} onClick={() => act.run('paths')}>Save folders</button>
            <button className="btn" onClick={() => act.run(status.data.enabled ? 'disable' : 'enable')}>{status.data.enabled ? 'Turn off' : 'Turn on'}</button>
          </div>
        </div>
      )}
    </Section>
  );
}

function ShellSettings() {
  const info = useAsync(async () => ({ mode: await invoke<string>('get_runtime_mode'), autostart: await invoke<boolean>('autostart_status') }), []);
  return (
    <Section title="Desktop app">
      {!inShell() ? <p className="text-sm muted">Run mode and start at login are settings of the desktop app; open this page in Agent Mnera to see them.</p> : (
        <>
          <ErrorBox message={info.error} />
          {info.data && (
            <dl className="grid grid-cols-[10rem_1fr] gap-y-1 text-sm">
              <dt className="muted">Run mode</dt><dd>{info.data.mode} <span className="muted">(this build always runs the embedded engine)</span></dd>
              <dt className="muted">Start at login</dt><dd>{info.data.autostart ? 'on' : 'off'} <span className="muted">(cannot be set on this platform)</span></dd>
            </dl>
          )}
        </>
      )}
    </Section>
  );
}

// The shell's Docker commands fail this way when no daemon listens on the local socket.
const isNoDocker = (message: string) => /^Failed to connect to Docker\b|docker\.sock|Connection refused|No such file/i.test(message);

function Docker() {
  const status = useAsync(() => (inShell() ? invoke<any[]>('get_status') : Promise.resolve(null)), []);
  const usage = useAsync(() => (inShell() ? invoke<any[]>('get_resource_usage') : Promise.resolve(null)), []);
  const [service, setService] = useState('');
  const [lines, setLines] = useState(100);
  const [logs, setLogs] = useState('');
  const read = useAction(async () => setLogs(await invoke<string>('get_logs', { service, lines })));
  if (!inShell()) return <Section title="Docker stack"><p className="text-sm muted">The Docker view is part of the desktop app.</p></Section>;
  if (isNoDocker(status.error)) {
    return (
      <Section title="Docker stack">
        <p className="text-sm" data-testid="docker-absent">Docker is not running here. <span className="muted">The app needs no Docker: it runs its own engine. Start Docker to watch a Docker stack of Agent Mnera.</span></p>
      </Section>
    );
  }
  return (
    <Section title="Docker stack">
      <ErrorBox message={status.error || (isNoDocker(usage.error) ? '' : usage.error) || read.error} />
      {status.data && (
        <table className="grid-table">
          <thead><tr><th>Container</th><th>State</th><th>Health</th><th>Image</th><th>CPU</th><th>Memory</th></tr></thead>
          <tbody>
            {status.data.map((c) => {
              const u = (usage.data ?? []).find((x) => x.name === c.name);
              return <tr key={c.name}><td>{c.name}</td><td>{c.state}</td><td>{c.health}</td><td className="text-xs">{c.image}</td><td>{u ? `${u.cpu_percent} %` : ''}</td><td>{u ? `${u.memory_mb} MB` : ''}</td></tr>;
            })}
            {status.data.length === 0 && <tr><td colSpan={6} className="muted">No containers of the stack.</td></tr>}
          </tbody>
        </table>
      )}
      <form className="mt-3 flex gap-2" onSubmit={(e) => { e.preventDefault(); read.run(); }}>
        <input className="input" aria-label="Service" placeholder="Service name" value={service} onChange={(e) => setService(e.target.value)} />
        <input className="input w-24" type="number" min={1} aria-label="Lines" value={lines} onChange={(e) => setLines(Number(e.target.value))} />
        <button className="btn" disabled={!service}>Logs</button>
      </form>
      {read.running && <Running label="Reading logs" elapsed={read.elapsed} />}
      {logs && <pre className="mt-2 max-h-72 overflow-auto rounded bg-zinc-950 p-2 text-xs text-zinc-100">{logs}</pre>}
    </Section>
  );
}

// A report of the installer as a table: one row per value, named by where it sits ("claude ›
// installed"). Reports are the installer's own; nothing here assumes their members.
function flatten(value: unknown, path: string[], rows: [string, string][], depth = 0) {
  if (rows.length >= 200) return;
  if (value === null || value === undefined) rows.push([path.join(' › '), '—']);
  else if (Array.isArray(value)) {
    if (value.length === 0) rows.push([path.join(' › '), 'none']);
    else if (value.every((v) => typeof v !== 'object' || v === null)) rows.push([path.join(' › '), value.map(String).join(', ')]);
    else if (depth > 6) rows.push([path.join(' › '), '…']);
    else value.forEach((v, i) => flatten(v, [...path, (v as any)?.name ?? (v as any)?.client ?? (v as any)?.id ?? String(i + 1)], rows, depth + 1));
  } else if (typeof value === 'object') {
    const entries = Object.entries(value as Record<string, unknown>);
    if (entries.length === 0) rows.push([path.join(' › '), 'nothing reported']);
    else if (depth > 6) rows.push([path.join(' › '), '…']);
    else entries.forEach(([k, v]) => flatten(v, [...path, k.replace(/_/g, ' ')], rows, depth + 1));
  } else if (typeof value === 'boolean') rows.push([path.join(' › '), value ? 'yes' : 'no']);
  else rows.push([path.join(' › '), String(value)]);
}

function ReportTable({ report, label }: { report: unknown; label: string }) {
  const rows: [string, string][] = [];
  flatten(report, [], rows);
  return (
    <table className="grid-table" aria-label={label}>
      <thead><tr><th>Item</th><th>Value</th></tr></thead>
      <tbody>{rows.map(([k, v], i) => <tr key={i}><td className="whitespace-nowrap">{k}</td><td className="break-all">{v}</td></tr>)}</tbody>
    </table>
  );
}

function Integrations() {
  const status = useAsync(() => (inShell() ? invoke<any>('integrations_status') : Promise.resolve(null)), []);
  const [clients, setClients] = useState<string[]>(['claude']);
  const [applied, setApplied] = useState<unknown>(null);
  const apply = useAction(async () => setApplied(await invoke('integrations_apply', { clients })));
  if (!inShell()) return <Section title="Agent integrations"><p className="text-sm muted">Installing integrations is part of the desktop app.</p></Section>;
  return (
    <Section title="Agent integrations">
      {status.loading && <Running label="Asking the installer" elapsed={0} />}
      <ErrorBox message={status.error || apply.error} />
      {status.data && <ReportTable report={status.data} label="Integration status" />}
      <div className="mt-2 flex items-center gap-3 text-sm">
        {['claude', 'codex'].map((c) => <label key={c} className="flex items-center gap-1"><input type="checkbox" checked={clients.includes(c)} onChange={(e) => setClients(e.target.checked ? [...clients, c] : clients.filter((x) => x !== c))} /> {c}</label>)}
        <button className="btn" disabled={apply.running} onClick={() => apply.run()}>Install</button>
      </div>
      {apply.running && <Running label="Installing" elapsed={apply.elapsed} />}
      {applied !== null && <ReportTable report={{ result: applied }} label="Installer result" />}
    </Section>
  );
}

function Diagnostics() {
  const prefs = useAsync(() => api.get('/api/v1/diagnostics-preferences'), []);
  const save = useAction(async (enabled: boolean) => { prefs.setData(await api.put('/api/v1/diagnostics-preferences', { ...prefs.data, enabled })); });
  return (
    <Section title="Crash reports">
      <ErrorBox message={prefs.error || save.error} />
      {prefs.data && (
        <label className="flex items-center gap-2 text-sm"><input type="checkbox" checked={!!prefs.data.enabled} onChange={(e) => save.run(e.target.checked)} /> Send crash reports (off unless you turn it on)</label>
      )}
    </Section>
  );
}

export default function Settings() {
  return (
    <div className="space-y-4">
      <EngineKey />
      <ModelProvider />
      <Watcher />
      <ShellSettings />
      <Docker />
      <Integrations />
      <Diagnostics />
    </div>
  );
}
