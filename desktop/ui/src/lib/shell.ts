// The desktop shell's commands and events. Inside the shell's window the shell injects
// `window.__MNERA_SHELL__` (invoke by name with named arguments; listen to an event); in a plain
// browser there is no shell and every command says so.

type Shell = {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
};

function shell(): Shell | undefined {
  return (window as any).__MNERA_SHELL__;
}

export function inShell(): boolean {
  return shell() !== undefined;
}

export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const s = shell();
  if (!s) throw new Error('Not running inside the Agent Mnera window');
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
