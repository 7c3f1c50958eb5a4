// The memory engine's REST API and live feed, called directly from the page.

const DEFAULT_ENGINE = 'http://127.0.0.1:9090';

// The engine address: `?engine=` on the page address (development and tests), else the default.
export function engineUrl(): string {
  const given = new URLSearchParams(window.location.search).get('engine');
  return (given || DEFAULT_ENGINE).replace(/\/+$/, '');
}

// The API key of a keyed engine: asked once, kept in memory only.
let apiKey = '';
const keyListeners = new Set<() => void>();
export function setApiKey(key: string) {
  apiKey = key.trim();
  keyListeners.forEach((l) => l());
}
export function hasApiKey() {
  return apiKey !== '';
}
export function onApiKeyChange(listener: () => void) {
  keyListeners.add(listener);
  return () => keyListeners.delete(listener);
}

// A failed call: the engine's own `detail` text, or why there was no answer.
export class EngineError extends Error {
  status: number;
  constructor(message: string, status: number) {
    super(message);
    this.status = status;
  }
}

export function unreachableText() {
  return `Engine refused or unreachable on ${engineUrl().replace(/^https?:\/\//, '')}` +
    (hasApiKey() ? ' (check the API key)' : '');
}

function detailText(detail: unknown): string {
  if (typeof detail === 'string') return detail;
  if (Array.isArray(detail)) {
    return detail
      .map((d) => (d && typeof d === 'object' && 'msg' in d ? `${(d as any).loc?.slice(1).join('.') ?? ''}: ${(d as any).msg}` : JSON.stringify(d)))
      .join('; ');
  }
  if (detail && typeof detail === 'object') {
    const o = detail as Record<string, unknown>;
    return typeof o.message === 'string' ? o.message : JSON.stringify(detail);
  }
  return String(detail);
}

async function request(method: string, path: string, body?: unknown, init: RequestInit = {}): Promise<Response> {
  const headers: Record<string, string> = { ...(init.headers as Record<string, string>) };
  if (apiKey) headers['X-Mnera-Key'] = apiKey;
  if (body !== undefined && !(body instanceof FormData)) headers['Content-Type'] = 'application/json';
  let response: Response;
  try {
    response = await fetch(engineUrl() + path, {
      ...init,
      method,
      headers,
      body: body === undefined ? undefined : body instanceof FormData ? body : JSON.stringify(body),
    });
  } catch {
    // A refused key arrives without CORS headers, exactly like a closed port.
    throw new EngineError(unreachableText(), 0);
  }
  if (!response.ok) {
    let message = `${response.status} ${response.statusText}`;
    try {
      const data = await response.json();
      if (data && typeof data === 'object' && 'detail' in data) message = detailText(data.detail);
    } catch {
      /* not JSON */
    }
    throw new EngineError(message, response.status);
  }
  return response;
}

async function json<T>(method: string, path: string, body?: unknown): Promise<T> {
  const response = await request(method, path, body);
  if (response.status === 204) return undefined as T;
  return (await response.json()) as T;
}

export const api = {
  get: <T = any>(path: string) => json<T>('GET', path),
  post: <T = any>(path: string, body: unknown = {}) => json<T>('POST', path, body),
  put: <T = any>(path: string, body: unknown = {}) => json<T>('PUT', path, body),
  upload: <T = any>(path: string, form: FormData) => json<T>('POST', path, form),
  // A download's bytes (the caller names the file: the engine gives every archive one name).
  async download(path: string, body: unknown): Promise<Blob> {
    return (await request('POST', path, body)).blob();
  },
};

// Memory references as agents write them.
export const memoryUri = (id: string) => `mnera://memory/${id}`;

export function liveUrl(): string {
  return engineUrl().replace(/^http/, 'ws') + '/ws';
}

export const MEMORY_TYPES = ['decision', 'error', 'pattern', 'entity', 'preference', 'context', 'fact'] as const;
