// The assistant panel: Explain (a streamed answer kept as a conversation), Show Me (navigation
// and guided tours) and Do It (a command filled in by the engine, run as a plan the user reviews,
// approves and executes), the shared generation settings and the avatar.
import { lazy, Suspense, useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import Avatar2D, { type AvatarState } from './Avatar2D';
import Markdown from './Markdown';
import { DEFAULT_ORVANE_URL, type GenerationSettings, type Plan, type SorvikRuntime } from './runtime';
import { readConversation, readStored, writeStored, type ConversationEntry } from './storage';

const AvatarVrm = lazy(() => import('./AvatarVrm'));

export type Mode = 'explain' | 'show' | 'do';
export type Tour = { id: string; title: string; steps: { anchorId: string; label: string; description: string }[] };

const MODES: { id: Mode; label: string; glyph: string }[] = [
  { id: 'explain', label: 'Explain', glyph: '?' },
  { id: 'show', label: 'Show Me', glyph: '→' },
  { id: 'do', label: 'Do It', glyph: '▶' },
];

const REASONING_MODES = [
  { value: 'fast', label: 'Fast — thinking off' },
  { value: 'low', label: 'Low' },
  { value: 'medium', label: 'Medium — maps to high' },
  { value: 'high', label: 'High' },
  { value: 'max', label: 'Max' },
];

const FINAL_STATES = new Set(['cancelled', 'completed', 'failed', 'invalidated', 'expired']);

type Props = {
  runtime: SorvikRuntime;
  providerId?: string;
  model?: string;
  anchors: { id: string; label: string }[];
  commands: { id: string; label: string }[];
  tours?: Tour[];
  initialMode?: Mode;
  engineUrl?: string;
  reducedMotion?: boolean;
  avatarDisabled?: boolean;
  conversationStorageKey?: string;
  onClose?: () => void;
  // The host's word beside Send (why the assistant may not reach its engine from here), and the
  // reason Send is off when the runtime client cannot reach the engine at all.
  sendNote?: string;
  sendUnavailable?: string;
  // The question the empty conversation suggests: one the host app can answer.
  suggestion?: string;
};

export const DEFAULT_SUGGESTION = 'How do I create a project?';

type VrmModel = { filename: string; name: string };

function readVrmChoice(): VrmModel | null {
  try {
    const v = JSON.parse(readStored('orvane-avatar-vrm') ?? 'null');
    return v && typeof v.filename === 'string' ? { filename: v.filename, name: String(v.name ?? v.filename) } : null;
  } catch {
    return null;
  }
}

// Parses the Parameters box: a JSON object, or the reason it is not one.
export function parseParameters(text: string): Record<string, unknown> {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error('Parameters must be valid JSON.');
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error('Parameters must be a JSON object.');
  return value as Record<string, unknown>;
}

// A labelled choice among `options` ({value, label}).
function Choice({ label, value, options, onChange, bare = false }: { label: string; value: string; options: { value: string; label: string }[]; onChange: (v: string) => void; bare?: boolean }) {
  const select = (
    <select aria-label={bare ? label : undefined} value={value} onChange={(e) => onChange(e.target.value)}>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
  if (bare) return select;
  return (
    <label className="orvane-panel__field">
      <span>{label}</span>
      {select}
    </label>
  );
}

export default function SorvikPanel(props: Props) {
  const { runtime, providerId, model, anchors, commands, tours, engineUrl = DEFAULT_ORVANE_URL, reducedMotion = false, avatarDisabled = false, conversationStorageKey, onClose, sendNote, sendUnavailable, suggestion = DEFAULT_SUGGESTION } = props;
  const [mode, setMode] = useState<Mode>(props.initialMode ?? 'explain');
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState('');

  // Explain
  const [question, setQuestion] = useState('');
  const [conversation, setConversation] = useState<ConversationEntry[]>(() => readConversation(conversationStorageKey));
  const entriesRef = useRef(conversation);
  entriesRef.current = conversation;
  const [streamingIndex, setStreamingIndex] = useState<number | null>(null);
  const [streamStatus, setStreamStatus] = useState('');
  const [rate, setRate] = useState<number | null>(null);
  const questionRef = useRef<HTMLTextAreaElement>(null);
  const conversationRef = useRef<HTMLDivElement>(null);

  // Show Me
  const [anchorId, setAnchorId] = useState(anchors[0]?.id ?? '');
  const [tour, setTour] = useState<{ tour: Tour; step: number } | null>(null);

  // Do It
  const [commandId, setCommandId] = useState(commands[0]?.id ?? '');
  const [brief, setBrief] = useState('');
  const [parameters, setParameters] = useState('{}');
  const [plan, setPlan] = useState<Plan | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settings, setSettings] = useState<GenerationSettings>({ providerId: 'deepseek', model: 'deepseek-v4-flash', reasoningMode: 'fast' });

  // Avatar
  const [avatarKind, setAvatarKind] = useState<'svg' | 'vrm'>(() => (readStored('orvane-avatar-kind') === 'vrm' ? 'vrm' : 'svg'));
  const [vrmModels, setVrmModels] = useState<VrmModel[]>([]);
  const [vrmChoice, setVrmChoice] = useState<VrmModel | null>(readVrmChoice);

  useEffect(() => {
    if (!anchors.some((a) => a.id === anchorId)) setAnchorId(anchors[0]?.id ?? '');
  }, [anchors]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!commands.some((c) => c.id === commandId)) setCommandId(commands[0]?.id ?? '');
  }, [commands]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    let stopped = false;
    runtime.getGenerationSettings?.().then(
      (s) => {
        if (!stopped && s && typeof s === 'object') setSettings({ providerId: String(s.providerId ?? ''), model: String(s.model ?? ''), reasoningMode: String(s.reasoningMode ?? 'fast') });
      },
      () => {},
    );
    fetch(`${engineUrl.replace(/\/+$/, '')}/v1/avatar/vrm`)
      .then((r) => (r.ok ? r.json() : { models: [] }))
      .then(
        (data) => {
          if (stopped) return;
          const models: VrmModel[] = Array.isArray(data?.models) ? data.models.filter((m: any) => m && typeof m.filename === 'string').map((m: any) => ({ filename: m.filename, name: String(m.name ?? m.filename) })) : [];
          setVrmModels(models);
          if (models.length > 0) setVrmChoice((current) => (current && models.some((m) => m.filename === current.filename) ? current : models[0]));
        },
        () => {},
      );
    return () => {
      stopped = true;
    };
  }, [runtime, engineUrl]);

  useEffect(() => {
    writeStored('orvane-avatar-kind', avatarKind);
  }, [avatarKind]);
  useEffect(() => {
    writeStored('orvane-avatar-vrm', vrmChoice ? JSON.stringify(vrmChoice) : null);
  }, [vrmChoice]);

  useEffect(() => {
    if (conversationStorageKey) writeStored(conversationStorageKey, JSON.stringify(conversation));
    const box = conversationRef.current;
    if (box) box.scrollTo?.({ top: box.scrollHeight, behavior: reducedMotion ? 'auto' : 'smooth' });
  }, [conversation, conversationStorageKey, reducedMotion]);

  // Every user action: busy while it runs, its failure as the notice.
  const guard = useCallback(async (action: () => Promise<void>) => {
    setBusy(true);
    setNotice('');
    try {
      await action();
    } catch (e) {
      setNotice(e instanceof Error && e.message ? e.message : 'Could not complete that request.');
    } finally {
      setBusy(false);
    }
  }, []);

  const ask = () => {
    const q = question.trim();
    if (!q || busy || sendUnavailable) return;
    setQuestion('');
    guard(async () => {
      const index = entriesRef.current.length;
      setConversation((c) => [...c, { question: q, answer: '', citations: [] }]);
      const setAnswer = (answer: string, citations?: string[]) =>
        setConversation((c) => c.map((e, i) => (i === index ? { ...e, answer, ...(citations ? { citations } : {}) } : e)));
      if (runtime.explainStream) {
        setStreamingIndex(index);
        setStreamStatus('Searching documentation');
        let answer = '';
        let citations: string[] = [];
        let tokens = 0;
        const started = performance.now();
        try {
          await runtime.explainStream(
            q,
            (item) => {
              let event: any = null;
              try {
                event = JSON.parse(item);
              } catch {
                event = null;
              }
              if (event && typeof event === 'object' && !Array.isArray(event) && 'status' in event) {
                const s = String(event.status);
                setStreamStatus(s === 'retrieving' ? 'Searching documentation' : s === 'thinking' ? 'Thinking' : s === 'streaming' ? 'streaming' : s);
                return;
              }
              if (event && typeof event === 'object' && !Array.isArray(event) && 'citations' in event) {
                citations = Array.isArray(event.citations) ? event.citations.map(String) : [];
                return;
              }
              answer += item;
              tokens += 1;
              setStreamStatus('streaming');
              const elapsed = (performance.now() - started) / 1000;
              if (elapsed > 0.5 && tokens % 3 === 0) setRate(Math.round(tokens / elapsed));
              setAnswer(answer);
            },
            providerId,
            model,
          );
        } finally {
          setAnswer(answer, citations);
          setStreamingIndex(null);
          setStreamStatus('');
          setRate(null);
        }
      } else {
        const result = await runtime.explain(q, providerId, model);
        setAnswer(String(result.answer ?? ''), Array.isArray(result.citations) ? result.citations.map(String) : []);
      }
    });
  };

  const showMe = (id: string) => runtime.showMe(id);
  const anchorLabel = (id: string) => anchors.find((a) => a.id === id)?.label || id;

  const switchMode = (next: Mode) => {
    if (next !== 'show') setTour(null);
    setMode(next);
    if (next === 'explain') window.setTimeout(() => questionRef.current?.focus(), 0);
  };

  const onPanelKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape' && onClose) {
      e.stopPropagation();
      onClose();
    }
  };

  const avatarState: AvatarState = busy ? (mode === 'explain' ? 'thinking' : 'executing') : 'idle';
  const showVrm = avatarKind === 'vrm' && vrmChoice !== null && vrmModels.length > 0;
  const visibleEntries = conversation.map((e, i) => ({ e, i })).filter(({ e, i }) => e.answer !== '' || i === streamingIndex);

  return (
    <section className={`orvane-panel${reducedMotion ? ' orvane-panel--reduced-motion' : ''}`} role="region" aria-label="Assistant" onKeyDown={onPanelKey}>
      <header className="orvane-panel__header">
        {showVrm ? (
          <Suspense fallback={<div style={{ width: 100, height: 100 }} />}>
            <AvatarVrm engineUrl={engineUrl} filename={vrmChoice!.filename} state={avatarState} size={100} />
          </Suspense>
        ) : avatarDisabled ? null : (
          <Avatar2D state={avatarState} size={44} />
        )}
        <div>
          <div className="orvane-panel__title">Assistant</div>
          <div className="orvane-panel__subtitle">Your AI companion</div>
        </div>
      </header>

      {vrmModels.length > 0 && (
        <div className="orvane-panel__avatar-choice" role="group" aria-label="Avatar">
          <span>Avatar</span>
          <button type="button" aria-pressed={avatarKind === 'svg'} onClick={() => setAvatarKind('svg')}>
            2D
          </button>
          <button type="button" aria-pressed={avatarKind === 'vrm'} onClick={() => setAvatarKind('vrm')}>
            3D
          </button>
          {avatarKind === 'vrm' && (
            <Choice
              bare
              label="Avatar model"
              value={vrmChoice?.filename ?? ''}
              options={vrmModels.map((m) => ({ value: m.filename, label: m.name }))}
              onChange={(v) => setVrmChoice(vrmModels.find((m) => m.filename === v) ?? null)}
            />
          )}
        </div>
      )}

      <nav className="orvane-panel__modes" role="tablist" aria-label="Mode">
        {MODES.map((m) => (
          <button key={m.id} type="button" role="tab" aria-selected={mode === m.id} className={mode === m.id ? 'is-active' : ''} onClick={() => switchMode(m.id)}>
            <span aria-hidden="true" className="orvane-panel__glyph">
              {m.glyph}
            </span>{' '}
            {m.label}
          </button>
        ))}
      </nav>

      <div className="orvane-panel__body">
        {mode === 'explain' && (
          <div className="orvane-panel__explain">
            <div className="orvane-panel__conversation" ref={conversationRef} data-testid="orvane-conversation">
              {visibleEntries.length === 0 ? (
                busy ? (
                  <p className="orvane-panel__empty">Thinking</p>
                ) : (
                  <div className="orvane-panel__empty">
                    <p>Ask me anything about this app.</p>
                    <p className="orvane-panel__hint">Try "{suggestion}"</p>
                  </div>
                )
              ) : (
                visibleEntries.map(({ e, i }) => (
                  <div key={i} className="orvane-panel__entry">
                    <div className="orvane-panel__question">{e.question}</div>
                    <div className="orvane-panel__answer" data-testid="orvane-answer" data-streaming={i === streamingIndex ? 'true' : 'false'}>
                      {i === streamingIndex ? <p className="orvane-panel__plain">{e.answer}</p> : <Markdown text={e.answer} />}
                    </div>
                    {e.citations.length > 0 && (
                      <div className="orvane-panel__citations">
                        {e.citations.map((c, n) => (
                          <code key={n}>{c}</code>
                        ))}
                      </div>
                    )}
                  </div>
                ))
              )}
              {streamStatus && (
                <div className="orvane-panel__status" role="status" data-testid="orvane-stream-status">
                  {streamStatus === 'streaming' ? (rate !== null ? `${rate} tok/s` : 'Generating') : streamStatus}
                </div>
              )}
            </div>
            <form
              className="orvane-panel__ask"
              onSubmit={(e) => {
                e.preventDefault();
                ask();
              }}
            >
              <textarea
                ref={questionRef}
                aria-label="Question"
                placeholder="Ask a question..."
                value={question}
                rows={1}
                style={{ maxHeight: 100 }}
                onChange={(e) => {
                  setQuestion(e.target.value);
                  e.target.style.height = 'auto';
                  e.target.style.height = `${Math.min(100, e.target.scrollHeight)}px`;
                }}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !e.shiftKey) {
                    e.preventDefault();
                    ask();
                  }
                }}
              />
              <button type="submit" disabled={busy || !!sendUnavailable} title={sendUnavailable || undefined}>
                Send
              </button>
            </form>
            {(sendUnavailable || sendNote) && (
              <p className="orvane-panel__send-note" data-testid="orvane-send-note">
                {sendUnavailable || sendNote}
              </p>
            )}
          </div>
        )}

        {mode === 'show' && (
          <div className="orvane-panel__show">
            {tour ? (
              <div className="orvane-panel__tour" data-testid="orvane-tour">
                <div className="orvane-panel__tour-title">{tour.tour.title}</div>
                <div className="orvane-panel__progress" role="progressbar" aria-valuemin={0} aria-valuemax={tour.tour.steps.length} aria-valuenow={tour.step + 1}>
                  <div style={{ width: `${((tour.step + 1) / tour.tour.steps.length) * 100}%` }} />
                </div>
                <div>
                  Step {tour.step + 1} of {tour.tour.steps.length}
                </div>
                <div className="orvane-panel__tour-label">{tour.tour.steps[tour.step].label}</div>
                <p>{tour.tour.steps[tour.step].description}</p>
                <div className="orvane-panel__row">
                  <button type="button" disabled={tour.step === 0} onClick={() => moveTour(tour.step - 1)}>
                    Back
                  </button>
                  {tour.step + 1 < tour.tour.steps.length ? (
                    <button type="button" onClick={() => moveTour(tour.step + 1)}>
                      Next
                    </button>
                  ) : (
                    <button
                      type="button"
                      onClick={() => {
                        setTour(null);
                        setNotice('Tour complete.');
                      }}
                    >
                      Finish
                    </button>
                  )}
                  <button type="button" onClick={() => setTour(null)}>
                    Exit
                  </button>
                </div>
              </div>
            ) : (
              <>
                <Choice label="Navigate to" value={anchorId} options={anchors.map((a) => ({ value: a.id, label: a.label }))} onChange={setAnchorId} />
                <button
                  type="button"
                  disabled={busy}
                  onClick={() =>
                    guard(async () => {
                      if (!anchorId) throw new Error('No anchor selected.');
                      await showMe(anchorId);
                      setNotice(`Navigated to ${anchorLabel(anchorId)}`);
                    })
                  }
                >
                  Show Me
                </button>
                {tours && tours.length > 0 && (
                  <div className="orvane-panel__tours">
                    <div className="orvane-panel__section-title">Guided Tours</div>
                    {tours.map((t) => (
                      <button key={t.id} type="button" onClick={() => startTour(t)}>
                        {t.title} <span>{t.steps.length} steps</span>
                      </button>
                    ))}
                  </div>
                )}
              </>
            )}
          </div>
        )}

        {mode === 'do' && (
          <div className="orvane-panel__do">
            {plan ? (
              <div className="orvane-panel__plan" data-testid="orvane-plan">
                <div className="orvane-panel__section-title">Plan</div>
                <div className="orvane-panel__row">
                  <code>{plan.commands[0]?.commandId}</code>
                  <span className="orvane-panel__badge" data-risk={plan.commands[0]?.risk}>
                    {plan.commands[0]?.risk}
                  </span>
                  <span className="orvane-panel__badge">{plan.commands[0]?.undoStrategy}</span>
                </div>
                <div data-testid="orvane-plan-state">{String(plan.state).replace(/_/g, ' ')}</div>
                {FINAL_STATES.has(plan.state) ? (
                  <button type="button" onClick={() => setPlan(null)}>
                    New plan
                  </button>
                ) : (
                  <div className="orvane-panel__row">
                    {plan.state === 'waiting_approval' && (
                      <button type="button" disabled={busy} onClick={() => guard(async () => setPlan(await runtime.approvePlan(plan.id)))}>
                        Approve
                      </button>
                    )}
                    {plan.state === 'approved' && (
                      <button
                        type="button"
                        disabled={busy}
                        onClick={() =>
                          guard(async () => {
                            const result = await runtime.executePlan(plan.id, plan.commands.some((c) => c.risk === 'high'));
                            if (result?.plan) setPlan(result.plan);
                            setNotice(result?.receipt?.completed ? 'Plan completed.' : result?.receipt?.failure || 'Plan did not complete.');
                          })
                        }
                      >
                        Execute
                      </button>
                    )}
                    <button type="button" disabled={busy} onClick={() => guard(async () => setPlan(await runtime.cancelPlan(plan.id)))}>
                      Cancel
                    </button>
                  </div>
                )}
              </div>
            ) : (
              <>
                <Choice label="Command" value={commandId} options={commands.map((c) => ({ value: c.id, label: c.label }))} onChange={setCommandId} />
                <label className="orvane-panel__field">
                  <span>Describe what you want (optional)</span>
                  <textarea value={brief} placeholder="e.g. A launch title card, bold and energetic, brand color electric blue" onChange={(e) => setBrief(e.target.value)} />
                </label>
                <button
                  type="button"
                  disabled={busy}
                  onClick={() =>
                    guard(async () => {
                      if (!commandId) throw new Error('No command selected.');
                      if (!brief.trim()) throw new Error('Describe what you want before generating.');
                      const result = await runtime.generate(commandId, brief.trim(), undefined, providerId, model);
                      setParameters(JSON.stringify(result?.parameters ?? {}, null, 2));
                      setNotice(result?.injectionDetected ? 'Generated — reference content looked untrustworthy and was ignored.' : 'Generated. Review the parameters below before creating a plan.');
                    })
                  }
                >
                  Generate
                </button>
                <label className="orvane-panel__field">
                  <span>Parameters</span>
                  <textarea className="orvane-panel__code" value={parameters} onChange={(e) => setParameters(e.target.value)} />
                </label>
                <button
                  type="button"
                  disabled={busy}
                  onClick={() =>
                    guard(async () => {
                      if (!commandId) throw new Error('No command selected.');
                      const parsed = parseParameters(parameters);
                      setPlan(await runtime.createPlan(commandId, parsed, providerId, model));
                    })
                  }
                >
                  Review Plan
                </button>
              </>
            )}

            <button type="button" className="orvane-panel__link" aria-expanded={settingsOpen} onClick={() => setSettingsOpen((o) => !o)}>
              Generation settings
            </button>
            {settingsOpen && (
              <div className="orvane-panel__settings">
                <label className="orvane-panel__field">
                  <span>Provider ID</span>
                  <input value={settings.providerId} onChange={(e) => setSettings({ ...settings, providerId: e.target.value })} />
                </label>
                <label className="orvane-panel__field">
                  <span>Model ID</span>
                  <input value={settings.model} onChange={(e) => setSettings({ ...settings, model: e.target.value })} />
                </label>
                <Choice label="Reasoning" value={settings.reasoningMode} options={REASONING_MODES} onChange={(v) => setSettings({ ...settings, reasoningMode: v })} />
                <p className="orvane-panel__note">Shared across connected apps. Use Fast/Low for direct instructions and thinking for open-ended creative work.</p>
                <button
                  type="button"
                  disabled={busy || !settings.providerId.trim() || !settings.model.trim()}
                  onClick={() =>
                    guard(async () => {
                      if (!runtime.updateGenerationSettings) throw new Error('This runtime does not support shared generation settings.');
                      const stored = await runtime.updateGenerationSettings(settings);
                      setSettings({ providerId: String(stored.providerId ?? ''), model: String(stored.model ?? ''), reasoningMode: String(stored.reasoningMode ?? 'fast') });
                      setNotice('Shared generation settings saved for connected apps.');
                    })
                  }
                >
                  Save shared settings
                </button>
              </div>
            )}
          </div>
        )}
      </div>

      <div className="orvane-panel__notice" role="status" aria-live="polite" data-testid="orvane-notice">
        {notice}
      </div>
    </section>
  );

  function startTour(t: Tour) {
    if (t.steps.length === 0) return;
    setTour({ tour: t, step: 0 });
    showMe(t.steps[0].anchorId).catch(() => {});
  }

  function moveTour(step: number) {
    if (!tour || step < 0 || step >= tour.tour.steps.length) return;
    setTour({ tour: tour.tour, step });
    showMe(tour.tour.steps[step].anchorId).catch(() => {});
  }
}
