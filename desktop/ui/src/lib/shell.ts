// The desktop shell's commands and events. Inside the shell's window the shell's page bridge
// injects `window.__MNERA_IPC__` (listen to an event; invoke a command by name with named
// arguments); in a plain browser there is none and every command says so.

type Shell = {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
};

function shell(): Shell | undefined {
  return (window as any).__MNERA_IPC__;
}

// True when the shell's commands can be called (its bridge may offer only events).
export function inShell(): boolean {
  return typeof shell()?.invoke === 'function';
}

export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const s = shell();
  if (!s || typeof s.invoke !== 'function') throw new Error('Not running inside the Agent Mnera window');
  try {
    return (await s.invoke(name, args)) as T;
  } catch (e) {
    throw new Error(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
  }
}

export function listen(event: string, handler: (payload: unknown) => void): () => void {
  const s = shell();
  return s ? s.listen(event, handler) : () => {};
}
