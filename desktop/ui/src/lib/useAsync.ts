// Loads a value, with its loading and failure states, again whenever `deps` change and whenever
// the engine answers again after it could not be reached.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useEngineState } from './engineState';

export function useAsync<T>(load: () => Promise<T>, deps: unknown[]) {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string>('');
  const [loading, setLoading] = useState(true);
  const generation = useRef(0);
  const { epoch } = useEngineState();
  const reload = useCallback(() => {
    const mine = ++generation.current;
    setLoading(true);
    load().then(
      (value) => {
        if (mine !== generation.current) return;
        setData(value);
        setError('');
        setLoading(false);
      },
      (e) => {
        if (mine !== generation.current) return;
        setError(e instanceof Error ? e.message : String(e));
        setLoading(false);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, epoch]);
  useEffect(() => {
    reload();
  }, [reload]);
  return { data, error, loading, reload, setData };
}

// Runs an action, tracking its running state, elapsed seconds and failure.
export function useAction<A extends unknown[], T>(action: (...args: A) => Promise<T>) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState('');
  const [started, setStarted] = useState(0);
  const [, tick] = useState(0);
  useEffect(() => {
    if (!running) return;
    const t = window.setInterval(() => tick((n) => n + 1), 1000);
    return () => window.clearInterval(t);
  }, [running]);
  const run = async (...args: A): Promise<T | undefined> => {
    setRunning(true);
    setError('');
    setStarted(Date.now());
    try {
      return await action(...args);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
      return undefined;
    } finally {
      setRunning(false);
    }
  };
  const elapsed = running ? Math.floor((Date.now() - started) / 1000) : 0;
  return { run, running, error, elapsed, setError };
}
