// The drawn 2D face of the assistant: the mouth and eyes follow the state, the eyes blink, and
// small effects show thinking, success and idle breathing.
import { useEffect, useState } from 'react';

export type AvatarState = 'idle' | 'listening' | 'thinking' | 'executing' | 'demonstrating' | 'waiting' | 'blocked' | 'successful';

function mouthPath(state: AvatarState): { d?: string; circle?: boolean } {
  switch (state) {
    case 'listening':
      return { circle: true };
    case 'thinking':
    case 'executing':
      return { d: 'M19 32 L29 32' };
    case 'successful':
      return { d: 'M16 29 Q24 39 32 29' };
    case 'blocked':
      return { d: 'M18 34 Q24 29 30 34' };
    default:
      return { d: 'M18 31 Q24 35 30 31' };
  }
}

export default function Avatar2D({ state, size = 44, disabled = false }: { state: AvatarState; size?: number; disabled?: boolean }) {
  const [blink, setBlink] = useState(false);
  useEffect(() => {
    if (disabled || state === 'successful') return;
    let timer: number;
    const schedule = () => {
      timer = window.setTimeout(() => {
        setBlink(true);
        timer = window.setTimeout(() => {
          setBlink(false);
          schedule();
        }, 130);
      }, 2800 + Math.random() * 2500);
    };
    schedule();
    return () => window.clearTimeout(timer);
  }, [disabled, state]);
  const eyeScale = state === 'listening' ? 1.15 : state === 'executing' ? 0.7 : 1;
  const mouth = mouthPath(state);
  const eyeRy = blink ? 0.3 : 2.6 * eyeScale;
  return (
    <svg
      className={`orvane-avatar orvane-avatar--${state}`}
      width={size}
      height={size}
      viewBox="0 0 48 48"
      role="img"
      aria-label={`Assistant (${state})`}
      data-avatar-state={state}
    >
      <g className="orvane-avatar__head">
        <circle cx="24" cy="24" r="20" fill="var(--fp-avatar-skin)" stroke="var(--fp-avatar-outline)" strokeWidth="1.5" />
        <circle cx="14" cy="29" r="3" fill="var(--fp-avatar-cheek)" opacity="0.6" />
        <circle cx="34" cy="29" r="3" fill="var(--fp-avatar-cheek)" opacity="0.6" />
        <path d="M14 16 Q18 14 21 16" stroke="var(--fp-avatar-feature)" strokeWidth="1.3" fill="none" />
        <path d="M27 16 Q30 14 34 16" stroke="var(--fp-avatar-feature)" strokeWidth="1.3" fill="none" />
        <ellipse cx="18" cy="21" rx={2.2 * eyeScale} ry={eyeRy} fill="var(--fp-avatar-feature)" data-eye="left" />
        <ellipse cx="30" cy="21" rx={2.2 * eyeScale} ry={eyeRy} fill="var(--fp-avatar-feature)" data-eye="right" />
        <path d="M24 23 L23 27 L25 27" stroke="var(--fp-avatar-feature)" strokeWidth="1" fill="none" />
        {mouth.circle ? (
          <circle cx="24" cy="32" r="2.5" fill="none" stroke="var(--fp-avatar-feature)" strokeWidth="1.5" data-mouth="o" />
        ) : (
          <path d={mouth.d} stroke="var(--fp-avatar-feature)" strokeWidth="1.6" fill="none" strokeLinecap="round" data-mouth={state} />
        )}
      </g>
      {(state === 'thinking' || state === 'executing') && (
        <g className="orvane-avatar__dots" fill="var(--fp-accent)">
          <circle cx="38" cy="10" r="1.5" />
          <circle cx="42" cy="6" r="1.2" />
          <circle cx="45" cy="2.5" r="0.9" />
        </g>
      )}
      {state === 'successful' && (
        <g className="orvane-avatar__sparkles" fill="var(--fp-success)">
          <path d="M6 6 l1 3 l3 1 l-3 1 l-1 3 l-1 -3 l-3 -1 l3 -1z" />
          <path d="M41 8 l0.8 2 l2 0.8 l-2 0.8 l-0.8 2 l-0.8 -2 l-2 -0.8 l2 -0.8z" />
        </g>
      )}
    </svg>
  );
}
