// The runtime client of the assistant engine Agent Sorvik: its REST calls and its two event
// streams (explain answers and generated content).

export const DEFAULT_ORVANE_URL = 'http://127.0.0.1:8767';

// A request the engine answered outside 200..299: its `detail`, else `error`, else a generic text.
export class RuntimeHttpError extends Error {
  status: number;
  constructor(message: string, status: number) {
    super(message);
    this.status = status;
  }
}

export type Plan = {
  id: string;
  state: string;
  commands: { commandId: string; risk?: string; undoStrategy?: string; parameters?: Record<string, unknown> }[];
};
export type GenerationSettings = { providerId: string; model: string; reasoningMode: string };
export type ExplainAnswer = { answer: string; citations: string[] };

export type SorvikRuntime = {
  explain(question: string, providerId?: string, model?: string): Promise<ExplainAnswer>;
  explainStream?(question: string, onItem: (item: string) => void, providerId?: string, model?: string): Promise<void>;
  showMe(anchorId: string): Promise<void>;
  generate(commandId: string, brief: string, context?: string, providerId?: string, model?: string): Promise<{ parameters: Record<string, unknown>; injectionDetected: boolean }>;
  generateContent(request: Record<string, unknown>): Promise<any>;
  generateContentStream(request: Record<string, unknown>, onEvent: (event: any) => void): Promise<void>;
  generateContentBatch(request: Record<string, unknown>): Promise<any>;
  rewriteNarration(request: Record<string, unknown>): Promise<any>;
  getGenerationSettings?(): Promise<GenerationSettings>;
  updateGenerationSettings?(settings: GenerationSettings): Promise<GenerationSettings>;
  getLocalModelActivity(): Promise<any>;
  createPlan(commandId: string, parameters: Record<string, unknown>, providerId?: string, model?: string): Promise<Plan>;
  approvePlan(id: string): Promise<Plan>;
  executePlan(id: string, immediateConfirmation: boolean): Promise<{ plan: Plan; receipt: { completed: boolean; failure?: string } }>;
  cancelPlan(id: string): Promise<Plan>;
};

// JSON text of `body` without its members that have no value.
function bodyText(body: Record<string, unknown>): string {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(body)) if (v !== undefined && v !== null) out[k] = v;
  return JSON.stringify(out);
}

// The members the content requests share, with their defaults.
function contentBody(r: Record<string, unknown>): Record<string, unknown> {
  return {
    brief: r.brief,
    context: r.context ?? '',
    providerId: r.providerId,
    model: r.model,
    thinkingEnabled: r.thinkingEnabled ?? false,
    reasoningEffort: r.reasoningEffort,
  };
}

async function bodyJson(response: Response): Promise<any> {
  try {
    const data = await response.json();
    return data && typeof data === 'object' ? data : {};
  } catch {
    return {};
  }
}

// Splits a body into its "data: " events as they arrive; `onEvent` returns true to end early.
async function readEvents(response: Response, onEvent: (text: string) => boolean): Promise<boolean> {
  if (!response.body) throw new Error('No response body');
  const reader = response.body.getReader();
  const decoder = new TextDecoder('utf-8');
  let pending = '';
  const handle = (line: string) => {
    const clean = line.endsWith('\r') ? line.slice(0, -1) : line;
    if (!clean.startsWith('data: ')) return false;
    const text = clean.slice(6);
    if (text === '[DONE]') return true;
    return onEvent(text);
  };
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    pending += decoder.decode(value, { stream: true });
    const lines = pending.split('\n');
    pending = lines.pop() ?? '';
    for (const line of lines) {
      if (handle(line)) {
        reader.cancel().catch(() => {});
        return true;
      }
    }
  }
  pending += decoder.decode();
  return pending !== '' && handle(pending);
}

async function streamFailure(response: Response, alsoError: boolean): Promise<Error> {
  const data = await bodyJson(response);
  const text = typeof data.detail === 'string' ? data.detail : alsoError && typeof data.error === 'string' ? data.error : '';
  return new Error(text || `Stream failed (${response.status})`);
}

export function createSorvikRuntime(baseUrl: string = DEFAULT_ORVANE_URL): SorvikRuntime {
  const base = baseUrl.replace(/\/+$/, '');

  const send = (method: string, path: string, body?: Record<string, unknown>) =>
    fetch(base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : bodyText(body),
    });

  async function call<T = any>(method: string, path: string, body?: Record<string, unknown>): Promise<T> {
    const response = await send(method, path, body);
    const data = await bodyJson(response);
    if (response.status < 200 || response.status > 299) {
      const message = typeof data.detail === 'string' ? data.detail : typeof data.error === 'string' ? data.error : `Assistant request failed (${response.status})`;
      throw new RuntimeHttpError(message, response.status);
    }
    return data as T;
  }

  const plan = (id: string, action: string) => `/v1/plans/${encodeURIComponent(id)}/${action}`;

  return {
    explain: (question, providerId, model) => call('POST', '/v1/explain', { question, providerId, model }),

    async explainStream(question, onItem, providerId, model) {
      const response = await send('POST', '/v1/explain/stream', {
        question,
        providerId,
        model: model === 'managed-default' ? undefined : model,
      });
      if (response.status < 200 || response.status > 299) throw await streamFailure(response, false);
      let failure: Error | null = null;
      await readEvents(response, (text) => {
        let event: any;
        try {
          event = JSON.parse(text);
        } catch {
          onItem(text);
          return false;
        }
        if (event && typeof event === 'object') {
          if (event.error !== undefined && event.error !== null) {
            failure = new Error(String(event.error));
            return true;
          }
          if (typeof event.token === 'string') onItem(event.token);
          else if ('status' in event || 'citations' in event) onItem(text);
          return false;
        }
        onItem(text);
        return false;
      });
      if (failure) throw failure;
    },

    showMe: async (anchorId) => {
      await call('POST', '/v1/show-me', { anchorId });
    },
    generate: (commandId, brief, context = '', providerId, model) => call('POST', '/v1/generate', { commandId, brief, context, providerId, model }),
    generateContent: (r) => call('POST', '/v1/generate/content', { ...contentBody(r), taskClass: r.taskClass }),

    async generateContentStream(request, onEvent) {
      const response = await send('POST', '/v1/generate/content/stream', { ...request, context: request.context ?? '', thinkingEnabled: request.thinkingEnabled ?? false });
      if (response.status < 200 || response.status > 299) throw await streamFailure(response, true);
      let failure: Error | null = null;
      const finished = await readEvents(response, (text) => {
        let event: any;
        try {
          event = JSON.parse(text);
        } catch {
          failure = new Error('Invalid Generate stream event');
          return true;
        }
        if (event && typeof event === 'object' && event.error !== undefined && event.error !== null) {
          failure = new Error(String(event.error));
          return true;
        }
        onEvent(event);
        return false;
      });
      if (failure) throw failure;
      if (!finished) throw new Error('Generate stream ended before completion');
    },

    generateContentBatch: (r) => call('POST', '/v1/generate/content/batch', { ...contentBody(r), count: r.count }),
    rewriteNarration: (r) => call('POST', '/v1/narration/rewrite', r),
    getGenerationSettings: () => call('GET', '/v1/generation-settings'),
    updateGenerationSettings: (s) => call('PUT', '/v1/generation-settings', s),
    getLocalModelActivity: () => call('GET', '/v1/providers/tollvex/activity'),
    createPlan: (commandId, parameters, providerId, model) => call('POST', '/v1/plans', { commands: [{ commandId, parameters }], providerId, model }),
    approvePlan: (id) => call('POST', plan(id, 'approve')),
    executePlan: (id, immediateConfirmation) => call('POST', plan(id, 'execute'), { immediateConfirmation }),
    cancelPlan: (id) => call('POST', plan(id, 'cancel')),
  };
}
