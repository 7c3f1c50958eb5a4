// One live-event connection for the whole page: the newest events, kept in memory (bounded), and
// the connection's state. Reconnects with back-off.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { hasApiKey, liveUrl, onApiKeyChange } from './engine';

export type LiveEvent = { event_type: string; timestamp: string; payload: Record<string, any>; seq: number };
export type LiveState = 'connecting' | 'open' | 'closed' | 'off-keyed';

const MAX_EVENTS = 200;

// Handed to the listeners (not kept among the events) when the feed opens again after it was lost:
// whatever happened meanwhile was not heard, so views read their figures again.
export const LIVE_RESUMED = 'live_resumed';

// The events after which memory counts and lists are no longer current.
export const MEMORY_CHANGE_EVENTS = ['memory_write', 'memory_archived', 'memory_deleted', 'memories_changed', LIVE_RESUMED];

type Live = { events: LiveEvent[]; state: LiveState; subscribe: (f: (e: LiveEvent) => void) => () => void };
const LiveContext = createContext<Live>({ events: [], state: 'closed', subscribe: () => () => {} });

export function LiveProvider({ children }: { children: ReactNode }) {
  const [events, setEvents] = useState<LiveEvent[]>([]);
  const [state, setState] = useState<LiveState>('connecting');
  const [keyed, setKeyed] = useState(hasApiKey());
  const listeners = useRef(new Set<(e: LiveEvent) => void>());
  const seq = useRef(0);

  useEffect(() => onApiKeyChange(() => setKeyed(hasApiKey())), []);

  useEffect(() => {
    // A browser WebSocket cannot send the API key header, so a keyed engine's feed stays off.
    if (keyed) {
      setState('off-keyed');
      return;
    }
    let socket: WebSocket | null = null;
    let timer: number | undefined;
    let delay = 500;
    let stopped = false;
    let opened = false;
    const connect = () => {
      setState('connecting');
      socket = new WebSocket(liveUrl());
      socket.onopen = () => {
        delay = 500;
        setState('open');
        if (opened) {
          const resumed: LiveEvent = { event_type: LIVE_RESUMED, timestamp: new Date().toISOString(), payload: {}, seq: ++seq.current };
          listeners.current.forEach((l) => l(resumed));
        }
        opened = true;
      };
      socket.onmessage = (message) => {
        try {
          const data = JSON.parse(String(message.data));
          const event: LiveEvent = { ...data, payload: data.payload ?? {}, seq: ++seq.current };
          setEvents((old) => [event, ...old].slice(0, MAX_EVENTS));
          listeners.current.forEach((l) => l(event));
        } catch {
          /* not an event */
        }
      };
      socket.onclose = () => {
        setState('closed');
        if (stopped) return;
        timer = window.setTimeout(connect, delay);
        delay = Math.min(delay * 2, 10000);
      };
    };
    connect();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
      socket?.close();
    };
  }, [keyed]);

  const subscribe = useCallback((f: (e: LiveEvent) => void) => {
    listeners.current.add(f);
    return () => {
      listeners.current.delete(f);
    };
  }, []);
  return <LiveContext.Provider value={{ events, state, subscribe }}>{children}</LiveContext.Provider>;
}

export function useLive() {
  return useContext(LiveContext);
}

// A number that grows once after each burst of live events of the given types: when none has come
// for `quietMs`, or `maxWaitMs` after the burst's first one while they keep coming. Views read
// their figures again on it instead of once per event.
export function useSettledEvents(types: string[], quietMs = 500, maxWaitMs = 3000): number {
  const { subscribe } = useLive();
  const [settled, setSettled] = useState(0);
  const key = types.join(',');
  useEffect(() => {
    const wanted = new Set(key.split(','));
    let timer: number | undefined;
    let first = 0;
    const fire = () => {
      first = 0;
      setSettled((n) => n + 1);
    };
    const off = subscribe((e) => {
      if (!wanted.has(e.event_type)) return;
      const now = Date.now();
      if (!first) first = now;
      window.clearTimeout(timer);
      timer = window.setTimeout(fire, Math.max(0, Math.min(quietMs, first + maxWaitMs - now)));
    });
    return () => {
      off();
      window.clearTimeout(timer);
    };
  }, [subscribe, key, quietMs, maxWaitMs]);
  return settled;
}
