// Small building blocks shared by the views.
import { AlertTriangle, X } from 'lucide-react';
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { unreachableText } from '../lib/engine';
import { useEngineState } from '../lib/engineState';

// A failure in words. A view's own "unreachable" is left out while the frame already says that the
// engine cannot be reached: one error, said once.
export function ErrorBox({ message }: { message: string }) {
  const engine = useEngineState();
  if (!message) return null;
  if (engine.level === 'unreachable' && message === unreachableText()) return null;
  return (
    <div role="alert" className="my-2 flex items-start gap-2 rounded-md border border-red-300 bg-red-50 px-3 py-2 text-sm text-red-800 dark:border-red-900 dark:bg-red-950/50 dark:text-red-200">
      <AlertTriangle size={16} className="mt-0.5 shrink-0" />
      <span>{message}</span>
    </div>
  );
}

export function Notice({ children }: { children: ReactNode }) {
  return <div role="status" className="my-2 rounded-md border border-emerald-300 bg-emerald-50 px-3 py-2 text-sm text-emerald-900 dark:border-emerald-900 dark:bg-emerald-950/40 dark:text-emerald-200">{children}</div>;
}

export function Skeleton({ rows = 3 }: { rows?: number }) {
  return (
    <div aria-busy="true" className="space-y-2">
      {Array.from({ length: rows }, (_, i) => (
        <div key={i} className="h-5 animate-pulse rounded bg-zinc-200 dark:bg-zinc-800" />
      ))}
    </div>
  );
}

export function Running({ label, elapsed }: { label: string; elapsed: number }) {
  return (
    <span role="status" className="inline-flex items-center gap-2 text-sm muted">
      <span className="h-3 w-3 animate-spin rounded-full border-2 border-indigo-500 border-t-transparent" />
      {label} {elapsed > 0 ? `(${elapsed} s)` : ''}
    </span>
  );
}

const TYPE_COLOURS: Record<string, string> = {
  decision: 'bg-indigo-100 text-indigo-800 dark:bg-indigo-950 dark:text-indigo-200',
  error: 'bg-red-100 text-red-800 dark:bg-red-950 dark:text-red-200',
  pattern: 'bg-amber-100 text-amber-800 dark:bg-amber-950 dark:text-amber-200',
  entity: 'bg-sky-100 text-sky-800 dark:bg-sky-950 dark:text-sky-200',
  preference: 'bg-fuchsia-100 text-fuchsia-800 dark:bg-fuchsia-950 dark:text-fuchsia-200',
  context: 'bg-teal-100 text-teal-800 dark:bg-teal-950 dark:text-teal-200',
  fact: 'bg-zinc-200 text-zinc-800 dark:bg-zinc-800 dark:text-zinc-200',
};

export function TypeBadge({ type }: { type: string }) {
  return <span className={`rounded px-1.5 py-0.5 text-xs font-medium ${TYPE_COLOURS[type] ?? TYPE_COLOURS.fact}`}>{type}</span>;
}

export function ImportanceBar({ value }: { value: number }) {
  const pct = Math.round(Math.max(0, Math.min(1, Number(value) || 0)) * 100);
  return (
    <span className="inline-flex items-center gap-1.5" title={`importance ${value}`}>
      <span className="h-1.5 w-12 rounded bg-zinc-200 dark:bg-zinc-800">
        <span className="block h-1.5 rounded bg-indigo-500" style={{ width: `${pct}%` }} />
      </span>
      <span className="text-xs muted">{Number(value).toFixed(2)}</span>
    </span>
  );
}

export function Stat({ label, value, hint }: { label: string; value: ReactNode; hint?: string }) {
  return (
    <div className="card">
      <div className="label" dir="auto">{label}</div>
      <div className="text-2xl font-semibold" data-stat={label}>{value}</div>
      {hint && <div className="text-xs muted">{hint}</div>}
    </div>
  );
}

// Layers drawn over the page (drawers, confirmations), newest last: Escape closes only the newest.
const layers: Array<{ current: () => void }> = [];
let escapeListening = false;
function onEscape(e: KeyboardEvent) {
  if (e.key !== 'Escape' || layers.length === 0) return;
  e.preventDefault();
  layers[layers.length - 1].current();
}

// A layer over the page: Escape calls `onClose` while it is the newest layer, and the focus goes
// back to what had it before (what opened the layer) when the layer goes away.
function useLayer(onClose: () => void) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    const layer = { current: () => close.current() };
    layers.push(layer);
    if (!escapeListening) {
      window.addEventListener('keydown', onEscape);
      escapeListening = true;
    }
    return () => {
      layers.splice(layers.indexOf(layer), 1);
      if (opener && opener !== document.body && opener.isConnected) opener.focus({ preventScroll: true });
    };
  }, []);
}

// Keeps Tab and Shift+Tab inside a layer: past its last control the focus comes back to its first.
function keepTabInside(e: React.KeyboardEvent<HTMLElement>) {
  if (e.key !== 'Tab' || e.defaultPrevented) return;
  const controls = [...e.currentTarget.querySelectorAll<HTMLElement>('a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex="0"]')].filter((el) => el.getClientRects().length > 0);
  if (controls.length === 0) return;
  const [first, last] = [controls[0], controls[controls.length - 1]];
  const active = document.activeElement;
  if (e.shiftKey && (active === first || active === e.currentTarget)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus();
  }
}

// A confirmation that names what will happen; the action runs only on the explicit button, and the
// focus starts on Cancel so that Enter never destroys anything by itself.
export function Confirm({ text, action, onConfirm, onCancel }: { text: string; action: string; onConfirm: () => void; onCancel: () => void }) {
  useLayer(onCancel);
  const id = useId();
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40" role="dialog" aria-modal="true" aria-labelledby={id} onKeyDown={keepTabInside}>
      <div className="card w-[26rem] max-w-[calc(100vw-2rem)] shadow-xl">
        <p id={id} className="mb-4">{text}</p>
        <div className="flex justify-end gap-2">
          <button className="btn" onClick={onCancel} autoFocus>Cancel</button>
          <button className="btn btn-danger" onClick={onConfirm}>{action}</button>
        </div>
      </div>
    </div>
  );
}

// State for a pending confirmation: ask(text, action, run) shows the dialog.
export function useConfirm() {
  const [pending, setPending] = useState<{ text: string; action: string; run: () => void } | null>(null);
  const dialog = pending ? (
    <Confirm text={pending.text} action={pending.action} onCancel={() => setPending(null)} onConfirm={() => { const run = pending.run; setPending(null); run(); }} />
  ) : null;
  return { ask: (text: string, action: string, run: () => void) => setPending({ text, action, run }), dialog };
}

// A panel over the right side of the window, above a backdrop that closes it when clicked. It takes
// the focus when it opens and gives it back to what opened it.
export function Drawer({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  useLayer(onClose);
  const panel = useRef<HTMLElement>(null);
  useEffect(() => {
    panel.current?.focus({ preventScroll: true });
  }, []);
  return (
    <>
      <div className="fixed inset-0 z-40 bg-black/30" data-backdrop onClick={onClose} aria-hidden="true" />
      <aside
        ref={panel}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onKeyDown={keepTabInside}
        className="fixed inset-y-0 right-0 z-40 flex w-[34rem] max-w-[calc(100%-3rem)] flex-col border-l border-zinc-200 bg-white shadow-2xl outline-none dark:border-zinc-800 dark:bg-zinc-900"
      >
        <div className="flex shrink-0 items-center justify-between px-5 pb-2 pt-4">
          <h2 className="text-lg font-semibold">{title}</h2>
          <button className="btn" aria-label="Close" onClick={onClose}><X size={16} /></button>
        </div>
        <div className="flex min-h-0 flex-1 flex-col overflow-y-auto px-5 pb-5">{children}</div>
      </aside>
    </>
  );
}

// A time as the user writes it (their locale's date and time, to the minute).
export function when(iso?: string | null): string {
  if (!iso) return '';
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return iso;
  return new Date(t).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// Clocks of one machine agree; a time further ahead than this was given so (an import allows it).
const FUTURE_SLACK_MS = 60000;

// Whether the time lies ahead of now.
export function inFuture(iso?: string | null): boolean {
  const t = Date.parse(iso ?? '');
  return !Number.isNaN(t) && t - Date.now() > FUTURE_SLACK_MS;
}

export const FUTURE_MARK = 'in the future';

// How long ago a time was; a time ahead of now is given as its date, marked as in the future.
export function ago(iso?: string | null): string {
  if (!iso) return '';
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return iso;
  if (inFuture(iso)) return `${when(iso)} (${FUTURE_MARK})`;
  const s = Math.max(0, (Date.now() - t) / 1000);
  if (s < 60) return `${Math.floor(s)} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

export function Section({ title, actions, children }: { title: string; actions?: ReactNode; children: ReactNode }) {
  return (
    <section className="card">
      <div className="mb-3 flex items-center justify-between gap-2">
        <h2 className="font-semibold">{title}</h2>
        {actions}
      </div>
      {children}
    </section>
  );
}
