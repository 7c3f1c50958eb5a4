// The host-connection controller: finds the assistant engine (through the desktop shell, or the
// development server's proxy), fetches the shared secret, runs one host client, keeps the engine
// informed about context and focus, and turns every failure into the dock's status and message.
import { useCallback, useEffect, useRef, useState } from 'react';
import { HOST_URL, SorvikHostClient, type CommandRequest, type CommandResult } from './hostClient';

export const REDISCOVERY_DELAY_MS = 5000;
export const EXPECTED_PROTOCOL = 1;

export const PORT_CONFLICT_TEXT =
  "Another program is already using Agent Sorvik's port (8767), so this app's own engine could not start. This is usually a leftover development engine, for example the Docker container \"orvane-orvane-engine-1\". Close it, then choose Retry connection.";
export const KEY_REJECTED_TEXT =
  "The Agent Sorvik engine did not accept this app's key. If another copy of the engine is running (for example from a development setup), close it and choose Retry connection.";
export const NOT_RESPONDING_TEXT = 'Agent Sorvik engine is not responding on localhost:8767';
export const SECRET_MISSING_TEXT = 'The Agent Sorvik host secret is unavailable from the OS keyring.';

export type HostStatus = 'connecting' | 'connected' | 'disconnected';
export type Discovery = { available: boolean; compatible: boolean; version?: string | null; protocol?: number | null; reason?: string | null; foreign_engine?: boolean };

export type HostOptions = {
  isDev?: boolean;
  devSharedSecret?: string;
  instanceId?: string;
  instanceIdPrefix?: string;
  manifest: Record<string, unknown>;
  onExecuteCommand?: (request: CommandRequest) => Promise<CommandResult> | CommandResult;
  onHighlight?: (h: { anchorId: string; label: string; navigation: Record<string, unknown> }) => void;
};

export type AppContext = Record<string, unknown> & { values?: Record<string, unknown> };

type Shell = { invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown> };

// The desktop shell's raw command interface (a rejection keeps its own value, string or error).
function desktopShell(): Shell | undefined {
  const s = (window as any).__MNERA_IPC__;
  return s && typeof s.invoke === 'function' ? s : undefined;
}

// Judges the development server's health answer as the shell's discovery does.
export function judgeDevHealth(data: any): Discovery {
  const obj = data && typeof data === 'object' && !Array.isArray(data) ? data : {};
  const healthy = obj.healthy === true;
  const version = typeof obj.version === 'string' ? obj.version : null;
  const protocol = Number.isInteger(obj.protocol) && obj.protocol >= 0 ? obj.protocol : null;
  if (!healthy) return { available: false, compatible: false, version, protocol, reason: 'Agent Sorvik engine health check did not report healthy' };
  if (protocol === EXPECTED_PROTOCOL) return { available: true, compatible: true, version, protocol, reason: null };
  return { available: true, compatible: false, version, protocol, reason: `Agent Sorvik protocol mismatch (expected 1, received ${protocol ?? 'unknown'})` };
}

async function discover(isDev: boolean): Promise<Discovery> {
  const notResponding: Discovery = { available: false, compatible: false, reason: NOT_RESPONDING_TEXT };
  const shell = desktopShell();
  if (shell) {
    try {
      const answer = await shell.invoke('discover_orvane_engine');
      return answer && typeof answer === 'object' ? (answer as Discovery) : notResponding;
    } catch {
      return notResponding;
    }
  }
  if (isDev) {
    try {
      const response = await fetch('/orvane/health');
      if (!response.ok) return notResponding;
      return judgeDevHealth(await response.json());
    } catch {
      return notResponding;
    }
  }
  return { available: false, compatible: false, reason: 'Agent Sorvik engine discovery is available only in the dev host or native app' };
}

async function hostSecret(options: HostOptions): Promise<string> {
  const shell = desktopShell();
  if (shell) return String((await shell.invoke('get_orvane_host_secret')) ?? '');
  if (options.isDev) {
    if (options.devSharedSecret && options.devSharedSecret.trim()) return options.devSharedSecret;
    return String(import.meta.env.VITE_ORVANE_DEV_SECRET ?? '');
  }
  return '';
}

function hostUrl(isDev: boolean): string {
  if (!isDev) return HOST_URL;
  return `${window.location.protocol === 'https:' ? 'wss:' : 'ws:'}//${window.location.host}/orvane/v1/host`;
}

function isKeyRejection(text: string): boolean {
  return /challenge response/i.test(text) || /invalid.*(secret|key)/is.test(text) || /\bunauthori[sz]ed\b/i.test(text);
}

// The text of a failure before the host connection opens. The shell rejects a failed command with
// its own message as a plain string (the keyring's "did not answer within 60 seconds", for one):
// that message is the reader's, as an error's text is.
export function setupFailureText(e: unknown): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === 'string' && e.trim()) return e;
  return 'Agent Sorvik host connection failed.';
}

function mergeContext(current: AppContext, partial: AppContext): AppContext {
  const values = partial.values ? { ...(current.values ?? {}), ...partial.values } : current.values;
  return { ...current, ...partial, ...(values ? { values } : {}) };
}

function focused(): boolean {
  return document.hasFocus() || !!popoutFocus.current;
}
// Whether the pop-out window has the focus (set by the dock).
export const popoutFocus = { current: false, listeners: new Set<() => void>() };

export function useSorvikHost(context: AppContext, options: HostOptions) {
  const [status, setStatus] = useState<HostStatus>('connecting');
  const [message, setMessage] = useState<string | undefined>(undefined);
  const [engineVersion, setEngineVersion] = useState<string | undefined>(undefined);
  const [run, setRun] = useState(0);
  const contextRef = useRef<AppContext>(context);
  const optionsRef = useRef(options);
  optionsRef.current = options;
  const clientRef = useRef<SorvikHostClient | null>(null);
  const connectedRef = useRef(false);
  const foreignRef = useRef(false);

  // One controller run: discover (again every 5 s while missing), secret, client, first updates.
  useEffect(() => {
    let stopped = false;
    let timer: number | null = null;
    connectedRef.current = false;
    const opts = optionsRef.current;
    const isDev = !!opts.isDev;
    const fail = (text: string) => {
      if (stopped) return;
      connectedRef.current = false;
      setStatus('disconnected');
      setMessage(text);
    };
    const sendUpdates = async (client: SorvikHostClient) => {
      await client.updateContext(contextRef.current).catch(() => {});
      await client.setForeground(focused()).catch(() => {});
      if (stopped) return;
      connectedRef.current = true;
      setStatus('connected');
      setMessage(undefined);
    };
    const attempt = async () => {
      let client: SorvikHostClient | null = null;
      try {
        const found = await discover(isDev);
        if (stopped) return;
        setEngineVersion(found.version ?? undefined);
        foreignRef.current = found.foreign_engine === true;
        if (!found.compatible) {
          fail(foreignRef.current ? PORT_CONFLICT_TEXT : found.reason || 'A compatible Agent Sorvik engine was not found.');
          timer = window.setTimeout(attempt, REDISCOVERY_DELAY_MS);
          return;
        }
        const secret = await hostSecret(opts);
        if (stopped) return;
        if (!secret.trim()) return fail(SECRET_MISSING_TEXT);
        const o = optionsRef.current;
        client = new SorvikHostClient({
          url: hostUrl(isDev),
          secret,
          instanceId: o.instanceId || `${o.instanceIdPrefix ?? 'app'}-${crypto.randomUUID()}`,
          manifest: o.manifest,
          onExecuteCommand: (r) => {
            const exec = optionsRef.current.onExecuteCommand;
            if (!exec) throw new Error('Host has no Orvane command executor');
            return exec(r);
          },
          onHighlight: (h) => optionsRef.current.onHighlight?.(h),
        });
        clientRef.current = client;
        const c = client;
        client.onReconnect = () => {
          sendUpdates(c).catch((e) => fail(connectFailureText(e)));
        };
      } catch (e) {
        return fail(setupFailureText(e));
      }
      try {
        await client.connect();
        if (stopped) return;
        await sendUpdates(client);
      } catch (e) {
        fail(connectFailureText(e));
      }
    };
    const connectFailureText = (e: unknown) => {
      if (!(e instanceof Error)) return 'Agent Sorvik host registration failed.';
      if (isKeyRejection(e.message)) return foreignRef.current ? PORT_CONFLICT_TEXT : KEY_REJECTED_TEXT;
      return e.message;
    };
    attempt();
    return () => {
      stopped = true;
      if (timer !== null) window.clearTimeout(timer);
      clientRef.current?.close();
      clientRef.current = null;
      connectedRef.current = false;
    };
  }, [run]);

  // Context changes while connected.
  useEffect(() => {
    contextRef.current = mergeContext({}, context);
    if (connectedRef.current) clientRef.current?.updateContext(contextRef.current).catch(() => {});
  }, [JSON.stringify(context)]); // eslint-disable-line react-hooks/exhaustive-deps

  // Focus and blur of the app's window (and of the pop-out window, through popoutFocus).
  useEffect(() => {
    const send = () => {
      if (connectedRef.current) clientRef.current?.setForeground(focused()).catch(() => {});
    };
    window.addEventListener('focus', send);
    window.addEventListener('blur', send);
    popoutFocus.listeners.add(send);
    return () => {
      window.removeEventListener('focus', send);
      window.removeEventListener('blur', send);
      popoutFocus.listeners.delete(send);
    };
  }, []);

  const retry = useCallback(() => {
    setMessage(undefined);
    setStatus('connecting');
    const shell = desktopShell();
    if (foreignRef.current && shell) shell.invoke('restart_orvane_engine').catch(() => {});
    setRun((n) => n + 1);
  }, []);

  const updateContext = useCallback((partial: AppContext) => {
    contextRef.current = mergeContext(contextRef.current, partial);
    if (connectedRef.current) clientRef.current?.updateContext(contextRef.current).catch(() => {});
  }, []);

  const setForeground = useCallback((flag: boolean) => {
    if (connectedRef.current) clientRef.current?.setForeground(flag).catch(() => {});
  }, []);

  return { status, message, engineVersion, retry, updateContext, setForeground };
}
