// This app's side of the assistant: what it tells the engine (manifest, context), how it carries
// out the engine's commands (declared ones only, parameters checked, destructive ones confirmed by
// the user) and how it shows a place the engine points at.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { api } from '../lib/engine';
import { DEFAULT_PROJECT_ID, useProjects } from '../lib/projects';
import { ANCHORS, COMMANDS, commandSpec, manifest, validateParameters, type CommandSpec } from './appCommands';
import type { CommandRequest, CommandResult } from './hostClient';
import { createSorvikRuntime, DEFAULT_ORVANE_URL } from './runtime';
import SorvikDock from './SorvikDock';
import SorvikPanel from './SorvikPanel';
import { useSorvikHost } from './useSorvikHost';
import './panel.css';

// The project's one version, put in by the build from the VERSION file at the source root.
declare const __MNERA_VERSION__: string;
const APP_VERSION = __MNERA_VERSION__;

const PROBE_EVERY_MS = 5000;
// Projects appear as agents write into them; this app has no action that creates one, so the
// suggested first question is one it can answer.
export const SUGGESTION = 'How do I see what my agents remember about a project?';
export const RUNTIME_UNREACHABLE_TEXT = 'The assistant engine does not answer on 127.0.0.1:8767, so questions cannot be sent.';

// Whether the runtime client reaches the assistant engine: any HTTP answer counts, only a failed
// connection does not. Asked at start and every few seconds after.
function useRuntimeReachable(baseUrl: string): boolean | undefined {
  const [reachable, setReachable] = useState<boolean | undefined>(undefined);
  useEffect(() => {
    let stopped = false;
    const probe = async () => {
      let ok = false;
      try {
        await fetch(`${baseUrl}/v1/generation-settings`, { method: 'GET' });
        ok = true;
      } catch {
        ok = false;
      }
      if (!stopped) setReachable(ok);
    };
    probe();
    const timer = window.setInterval(probe, PROBE_EVERY_MS);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, [baseUrl]);
  return reachable;
}

type Confirmation = { spec: CommandSpec; parameters: Record<string, unknown>; resolve: (ok: boolean) => void };

export default function AppAssistant() {
  const navigate = useNavigate();
  const location = useLocation();
  const { selected, projects } = useProjects();
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [highlight, setHighlight] = useState('');
  const highlightTimer = useRef<number | null>(null);
  const runtime = useMemo(() => createSorvikRuntime(DEFAULT_ORVANE_URL), []);

  const answer = (ok: boolean) => {
    confirmation?.resolve(ok);
    setConfirmation(null);
  };

  const confirm = (spec: CommandSpec, parameters: Record<string, unknown>) =>
    new Promise<boolean>((resolve) => setConfirmation({ spec, parameters, resolve }));

  const execute = useCallback(
    async (request: CommandRequest): Promise<CommandResult> => {
      if (request.operation === 'rollback') return { success: false, error: 'Rollback is not supported by Agent Mnera' };
      const spec = commandSpec(request.commandId);
      const parameters = validateParameters(spec, request.parameters);
      if (spec.destructive && !(await confirm(spec, parameters))) return { success: false, error: `Refused by the user: ${spec.label}` };
      switch (spec.id) {
        case 'open_view':
          navigate(ANCHORS.find((a) => a.id === `view.${parameters.view}`)!.route);
          return { success: true };
        case 'recall_memories':
          navigate(`/memories?recall=${encodeURIComponent(String(parameters.query))}`);
          return { success: true };
        case 'remember_memory': {
          const body: Record<string, unknown> = { content: parameters.content, type: parameters.type ?? 'fact' };
          if (parameters.tags) body.tags = parameters.tags;
          // The remember route takes a project by name; the default project is the empty name.
          const projectName = selected && selected !== DEFAULT_PROJECT_ID ? projects.find((p) => p.id === selected)?.name : undefined;
          if (projectName) body.project = projectName;
          const answer = await api.post('/api/v1/remember', body);
          return { success: true, output: { id: answer?.id ?? answer?.memory_id ?? null } };
        }
        case 'archive_memory': {
          const answer = await api.post('/api/v1/forget', { memory_id: parameters.memory_id });
          if (!answer?.success) return { success: false, error: 'Nothing archived' };
          return { success: true, output: { archived: parameters.memory_id } };
        }
      }
      return { success: false, error: `Unknown command: ${spec.id}` };
    },
    [navigate, selected, projects],
  );

  const onHighlight = useCallback(
    (h: { anchorId: string; label: string; navigation: Record<string, unknown> }) => {
      const anchor = ANCHORS.find((a) => a.id === h.anchorId);
      if (!anchor) return; // only this app's own places
      navigate(anchor.route);
      setHighlight(h.label || anchor.label);
      if (highlightTimer.current !== null) window.clearTimeout(highlightTimer.current);
      highlightTimer.current = window.setTimeout(() => setHighlight(''), 4000);
    },
    [navigate],
  );

  const options = useMemo(
    () => ({
      isDev: import.meta.env.DEV,
      devSharedSecret: import.meta.env.VITE_ORVANE_DEV_SECRET,
      instanceIdPrefix: 'agent-mnera',
      manifest: manifest(APP_VERSION),
      onExecuteCommand: execute,
      onHighlight,
    }),
    [execute, onHighlight],
  );
  const context = useMemo(() => ({ app: 'agent-mnera', route: location.pathname, values: { project: selected || null } }), [location.pathname, selected]);
  const host = useSorvikHost(context, options);
  const reachable = useRuntimeReachable(DEFAULT_ORVANE_URL);

  return (
    <>
      <SorvikDock
        status={host.status}
        message={host.message}
        engineVersion={host.engineVersion}
        retry={host.retry}
        panel={(close) => (
          <SorvikPanel
            runtime={runtime}
            providerId="tollvex"
            anchors={ANCHORS}
            commands={COMMANDS}
            engineUrl={DEFAULT_ORVANE_URL}
            conversationStorageKey="agent-mnera-assistant-conversation"
            suggestion={SUGGESTION}
            avatarDisabled
            onClose={close}
            sendNote={host.status === 'disconnected' ? host.message : undefined}
            sendUnavailable={reachable === false ? RUNTIME_UNREACHABLE_TEXT : undefined}
          />
        )}
      />
      {highlight && (
        <div className="app-assistant-highlight" role="status" data-testid="assistant-highlight">
          Showing {highlight}
        </div>
      )}
      {confirmation && (
        <div className="app-assistant-confirm-backdrop">
          <div className="app-assistant-confirm" role="alertdialog" aria-modal="true" aria-label="Confirm assistant command">
            <p>
              The assistant wants to run <strong>{confirmation.spec.label}</strong>. This cannot be undone.
            </p>
            <pre>{JSON.stringify(confirmation.parameters, null, 2)}</pre>
            <div className="app-assistant-row">
              <button type="button" className="btn btn-danger" onClick={() => answer(true)}>
                Allow
              </button>
              <button type="button" className="btn" onClick={() => answer(false)}>
                Refuse
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}
