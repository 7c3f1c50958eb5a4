// The host connection to the assistant engine: one WebSocket through which this app authenticates
// (challenge answered with HMAC-SHA256 of the shared secret's text), registers itself, reports its
// context and focus, and receives commands and highlight requests. Reconnects every 2 seconds
// after any close it did not cause.
import { hmacSha256Hex } from './hmac';

export const HOST_URL = 'ws://127.0.0.1:8767/v1/host';
export const RECONNECT_DELAY_MS = 2000;

export type HostMessage = { type: string; requestId?: string; payload?: any };

export type CommandRequest = {
  operation: 'execute' | 'rollback';
  commandId: string;
  parameters: Record<string, unknown>;
  undoStrategy?: unknown;
  rollbackToken?: unknown;
};
export type CommandResult = { success: boolean; output?: Record<string, unknown>; rollbackToken?: unknown; error?: string };

export type HostClientOptions = {
  url: string;
  secret: string;
  instanceId: string;
  manifest: Record<string, unknown>;
  onExecuteCommand?: (request: CommandRequest) => Promise<CommandResult> | CommandResult;
  onHighlight?: (highlight: { anchorId: string; label: string; navigation: Record<string, unknown> }) => void;
};

// The answer to a challenge: the secret's text itself is the key (not decoded from hex).
export function challengeResponse(secret: string, challenge: string): string {
  return hmacSha256Hex(secret, challenge);
}

export class SorvikHostClient {
  onReconnect: (() => void) | null = null;
  private socket: WebSocket | null = null;
  private closed = false;
  private counter = 0;
  private pending = new Map<string, { socket: WebSocket; resolve: (m: HostMessage) => void; reject: (e: Error) => void }>();
  private challenge: string | null = null;
  private challengeWaiter: ((c: string) => void) | null = null;
  private timer: number | null = null;

  constructor(private options: HostClientOptions) {}

  get instanceId() {
    return this.options.instanceId;
  }

  async connect(): Promise<void> {
    this.challenge = null;
    this.challengeWaiter = null;
    const socket = new WebSocket(this.options.url);
    this.socket = socket;
    await new Promise<void>((resolve, reject) => {
      let opened = false;
      socket.onopen = () => {
        opened = true;
        resolve();
      };
      socket.onerror = () => {
        if (!opened) reject(new Error('Unable to connect to Orvane engine'));
      };
      socket.onmessage = (event) => this.route(event.data);
      socket.onclose = () => {
        if (!opened) reject(new Error('Unable to connect to Orvane engine'));
        // Requests of a closed socket are never answered; forget them rather than keep them.
        for (const [id, p] of this.pending) if (p.socket === socket) this.pending.delete(id);
        if (this.socket === socket) this.scheduleReconnect();
      };
    });
    const challenge = await this.nextChallenge();
    await this.request('authenticate', { response: challengeResponse(this.options.secret, challenge) });
    await this.request('register', { instanceId: this.options.instanceId, manifest: this.options.manifest });
  }

  updateContext(context: Record<string, unknown>): Promise<HostMessage> {
    return this.request('context.update', { ...context, revision: Date.now() });
  }

  setForeground(foreground: boolean): Promise<HostMessage> {
    return this.request('foreground.update', { foreground });
  }

  close() {
    this.closed = true;
    if (this.timer !== null) window.clearTimeout(this.timer);
    this.timer = null;
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }

  private scheduleReconnect() {
    if (this.closed || this.timer !== null) return;
    this.timer = window.setTimeout(async () => {
      this.timer = null;
      if (this.closed) return;
      try {
        await this.connect();
        if (!this.closed) this.onReconnect?.();
      } catch {
        // A failed attempt closes its socket, which schedules the next one.
        const socket = this.socket;
        if (socket && socket.readyState !== WebSocket.CLOSED && socket.readyState !== WebSocket.CLOSING) socket.close();
        else this.scheduleReconnect();
      }
    }, RECONNECT_DELAY_MS);
  }

  private nextChallenge(): Promise<string> {
    if (this.challenge !== null) {
      const c = this.challenge;
      this.challenge = null;
      return Promise.resolve(c);
    }
    return new Promise((resolve) => (this.challengeWaiter = resolve));
  }

  private request(type: string, payload: Record<string, unknown>): Promise<HostMessage> {
    const socket = this.socket;
    if (!socket || socket.readyState !== WebSocket.OPEN) return Promise.reject(new Error('Orvane host connection is not open'));
    const requestId = `host-${++this.counter}`;
    return new Promise((resolve, reject) => {
      this.pending.set(requestId, { socket, resolve, reject });
      socket.send(JSON.stringify({ type, requestId, payload }));
    });
  }

  private route(data: unknown) {
    let message: HostMessage;
    try {
      message = JSON.parse(String(data));
    } catch {
      return;
    }
    if (!message || typeof message !== 'object') return;
    const payload = message.payload && typeof message.payload === 'object' ? message.payload : {};
    switch (message.type) {
      case 'challenge': {
        const c = String(payload.challenge ?? '');
        if (this.challengeWaiter) {
          const w = this.challengeWaiter;
          this.challengeWaiter = null;
          w(c);
        } else this.challenge = c;
        return;
      }
      case 'command.execute':
      case 'command.rollback':
        void this.runCommand(message, payload);
        return;
      case 'ui.highlight':
        this.options.onHighlight?.({
          anchorId: String(payload.anchorId ?? ''),
          label: String(payload.label ?? ''),
          navigation: payload.navigation && typeof payload.navigation === 'object' ? payload.navigation : {},
        });
        return;
    }
    const waiter = message.requestId ? this.pending.get(message.requestId) : undefined;
    if (!waiter) return;
    this.pending.delete(message.requestId!);
    if (message.type === 'error') waiter.reject(new Error(typeof payload.message === 'string' && payload.message ? payload.message : 'Orvane engine request failed'));
    else waiter.resolve(message);
  }

  private async runCommand(message: HostMessage, payload: any) {
    const request: CommandRequest = {
      operation: message.type === 'command.rollback' ? 'rollback' : 'execute',
      commandId: String(payload.commandId ?? ''),
      parameters: payload.parameters && typeof payload.parameters === 'object' ? payload.parameters : {},
      undoStrategy: payload.undoStrategy,
      rollbackToken: payload.rollbackToken,
    };
    let result: CommandResult;
    if (!this.options.onExecuteCommand) result = { success: false, error: 'Host has no Orvane command executor' };
    else {
      try {
        result = await this.options.onExecuteCommand(request);
      } catch (e) {
        result = { success: false, error: e instanceof Error && e.message ? e.message : typeof e === 'string' && e ? e : 'Host command executor failed' };
      }
    }
    const socket = this.socket;
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    socket.send(
      JSON.stringify({
        type: 'command.result',
        requestId: message.requestId,
        payload: { success: result.success, output: result.output ?? {}, rollbackToken: result.rollbackToken, error: result.error },
      }),
    );
  }
}
