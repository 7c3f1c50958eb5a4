// The frame around the assistant panel: a launcher button, a floating window that the user drags
// by its title bar (or pops out into an always-on-top window where the web view offers one), the
// connection badge, and the retry button with the reason when the engine is unreachable.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { PictureInPicture2, X } from 'lucide-react';
import type { HostStatus } from './useSorvikHost';
import { popoutFocus } from './useSorvikHost';

type Props = {
  status: HostStatus;
  message?: string;
  engineVersion?: string;
  retry: () => void;
  children?: ReactNode; // content the app adds above the panel
  panel: (close: () => void) => ReactNode;
};

const START = { left: 272, top: 56 };
const DEFAULT_SIZE = { width: 420, height: 640 };
const MARGIN = 8;

function pipApi(): any {
  return (window as any).documentPictureInPicture;
}

// Keeps a window of `size` at least 8 pixels inside the viewport.
export function clampPosition(pos: { left: number; top: number }, size: { width: number; height: number }, viewport: { width: number; height: number }) {
  const maxLeft = Math.max(MARGIN, viewport.width - size.width - MARGIN);
  const maxTop = Math.max(MARGIN, viewport.height - size.height - MARGIN);
  return { left: Math.min(Math.max(pos.left, MARGIN), maxLeft), top: Math.min(Math.max(pos.top, MARGIN), maxTop) };
}

export default function SorvikDock({ status, message, engineVersion, retry, children, panel }: Props) {
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState(START);
  const [popout, setPopout] = useState<Window | null>(null);
  const windowRef = useRef<HTMLDivElement>(null);
  const sizeRef = useRef(DEFAULT_SIZE);
  const close = useCallback(() => setOpen(false), []);

  useLayoutEffect(() => {
    const el = windowRef.current;
    if (el && open) sizeRef.current = { width: el.offsetWidth || DEFAULT_SIZE.width, height: el.offsetHeight || DEFAULT_SIZE.height };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  useEffect(() => {
    const keep = () => setPos((p) => clampPosition(p, sizeRef.current, { width: window.innerWidth, height: window.innerHeight }));
    window.addEventListener('resize', keep);
    return () => window.removeEventListener('resize', keep);
  }, []);

  const startDrag = (e: ReactPointerEvent) => {
    if ((e.target as HTMLElement).closest('button')) return;
    e.preventDefault();
    const origin = { x: e.clientX, y: e.clientY, ...pos };
    const move = (ev: PointerEvent) =>
      setPos(clampPosition({ left: origin.left + ev.clientX - origin.x, top: origin.top + ev.clientY - origin.y }, sizeRef.current, { width: window.innerWidth, height: window.innerHeight }));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const popOut = async () => {
    const api = pipApi();
    if (!api) return;
    const w: Window = await api.requestWindow({ width: 420, height: 680 });
    for (const sheet of Array.from(document.styleSheets)) {
      try {
        const style = w.document.createElement('style');
        style.textContent = Array.from(sheet.cssRules).map((r) => r.cssText).join('\n');
        w.document.head.appendChild(style);
      } catch {
        if (sheet.href) {
          const link = w.document.createElement('link');
          link.rel = 'stylesheet';
          link.href = sheet.href;
          w.document.head.appendChild(link);
        }
      }
    }
    w.document.body.style.background = '#111114';
    w.document.body.style.color = '#e4e4e7';
    w.document.body.style.margin = '0';
    const notify = (focused: boolean) => {
      popoutFocus.current = focused;
      popoutFocus.listeners.forEach((l) => l());
    };
    w.addEventListener('focus', () => notify(true));
    w.addEventListener('blur', () => notify(false));
    w.addEventListener('pagehide', () => {
      notify(false);
      setPopout(null);
    });
    setPopout(w);
    setOpen(true);
  };

  const dockBack = () => {
    popout?.close();
    setPopout(null);
  };

  const badgeText = status === 'connected' ? 'Ready' : status === 'connecting' ? 'Connecting' : 'Offline';
  const badge = (
    <span className={`app-assistant-badge app-assistant-badge--${status}`} data-testid="agent-sorvik-host-status" data-status={status} data-engine-version={engineVersion ?? ''} title={message ?? ''}>
      {badgeText}
    </span>
  );
  const body = (
    <>
      {status === 'disconnected' && message ? (
        <div className="app-assistant-offline" role="alert">
          <p>{message}</p>
          <button type="button" className="app-assistant-button" onClick={retry}>
            Retry connection
          </button>
        </div>
      ) : null}
      {children}
      {panel(popout ? dockBack : close)}
    </>
  );

  return (
    <>
      <button
        type="button"
        className="app-assistant-launcher"
        aria-label="Open Agent Sorvik"
        aria-expanded={open}
        onClick={() => {
          if (popout) popout.focus();
          else setOpen((o) => !o);
        }}
      >
        Assistant
      </button>
      {popout
        ? createPortal(
            <div className="app-assistant-popout">
              <div className="app-assistant-titlebar">
                <span className="app-assistant-title">Agent Sorvik</span>
                {badge}
                <button type="button" className="app-assistant-icon" onClick={dockBack}>
                  Dock back into app
                </button>
                <button
                  type="button"
                  className="app-assistant-icon"
                  onClick={() => {
                    dockBack();
                    setOpen(false);
                  }}
                >
                  Close floating window
                </button>
              </div>
              {body}
            </div>,
            popout.document.body,
          )
        : (
          <div
            ref={windowRef}
            className="app-assistant-window"
            role="dialog"
            aria-label="Agent Sorvik"
            style={{ left: pos.left, top: pos.top, display: open ? 'flex' : 'none' }}
          >
            <div className="app-assistant-titlebar" onPointerDown={startDrag}>
              <span className="app-assistant-title">Agent Sorvik</span>
              {badge}
              <button
                type="button"
                className="app-assistant-icon"
                aria-label="Pop out"
                disabled={!pipApi()}
                title={pipApi() ? 'Pop out into a floating window' : 'Floating windows are not supported by this browser'}
                onClick={() => popOut().catch(() => {})}
              >
                <PictureInPicture2 size={14} aria-hidden="true" />
              </button>
              <button type="button" className="app-assistant-icon" aria-label="Close" onClick={close}>
                <X size={14} aria-hidden="true" />
              </button>
            </div>
            <div className="app-assistant-content">{body}</div>
          </div>
        )}
    </>
  );
}
