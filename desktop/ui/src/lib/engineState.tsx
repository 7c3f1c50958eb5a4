// The engine's state as the whole page sees it (ready, degraded, unreachable), with its latest
// /health answer, checked every few seconds and whenever the live feed reconnects. `epoch` grows each time the engine answers again
// after it could not be reached, so every open view fetches its data anew.
import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { api, unreachableText } from './engine';
import { useLive } from './live';

export type EngineLevel = 'ready' | 'degraded' | 'unreachable' | 'checking';
// `health` is the engine's latest /health answer (null while it has not answered or cannot be reached).
export type EngineState = { level: EngineLevel; text: string; modelDown: boolean; epoch: number; health: Record<string, any> | null };

const CHECK_EVERY_MS = 3000;

// Each state's one word, the same wherever the state is shown.
export const ENGINE_WORDS: Record<EngineLevel, string> = { ready: 'Ready', degraded: 'Degraded', unreachable: 'Unreachable', checking: 'Checking' };

export const MODEL_DOWN_TEXT = 'Degraded: storing memories needs the local-model service, which is down (recall uses keywords)';
export const MODEL_NEEDED_TEXT =
  'Storing a memory needs the local-model service, which is not answering: the engine refuses writes until it is back.';

const CHECKING: EngineState = { level: 'checking', text: 'Checking engine…', modelDown: false, epoch: 0, health: null };
const EngineStateContext = createContext<EngineState>(CHECKING);

export function EngineStateProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<EngineState>(CHECKING);
  const live = useLive();
  const unreachable = useRef(false);
  useEffect(() => {
    let stopped = false;
    const check = async () => {
      let next: Omit<EngineState, 'epoch' | 'health'>;
      let health: Record<string, any> | null = null;
      try {
        health = await api.get('/health');
        let ready = true;
        try {
          await api.get('/ready');
        } catch {
          ready = false;
        }
        const modelDown = health!.tollvex_healthy === false || health!.status === 'degraded';
        if (ready && health!.status === 'ok') next = { level: 'ready', text: `Engine ${ENGINE_WORDS.ready.toLowerCase()}`, modelDown: false };
        else next = { level: 'degraded', text: modelDown ? MODEL_DOWN_TEXT : `${ENGINE_WORDS.degraded}: a service of the engine is not healthy`, modelDown };
      } catch {
        next = { level: 'unreachable', text: unreachableText(), modelDown: false };
      }
      if (stopped) return;
      const back = unreachable.current && next.level !== 'unreachable';
      unreachable.current = next.level === 'unreachable';
      setState((old) => {
        const epoch = back ? old.epoch + 1 : old.epoch;
        const same = old.level === next.level && old.text === next.text && old.modelDown === next.modelDown && old.epoch === epoch;
        if (same && JSON.stringify(old.health) === JSON.stringify(health)) return old;
        return { ...next, epoch, health };
      });
    };
    check();
    const timer = window.setInterval(check, CHECK_EVERY_MS);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, [live.state]);
  return <EngineStateContext.Provider value={state}>{children}</EngineStateContext.Provider>;
}

export function useEngineState() {
  return useContext(EngineStateContext);
}
