// The frame: left rail, top bar (engine state, search, project picker) and the views.
import { Activity, ArrowLeftRight, Bot, Brain, FolderKanban, LayoutDashboard, Search, Settings as Cog, Wrench } from 'lucide-react';
import { lazy, Suspense, useEffect, useRef, useState, type RefObject } from 'react';
import { NavLink, Route, Routes, useNavigate } from 'react-router-dom';
import { ErrorBox, Skeleton } from './components/ui';
import { engineUrl } from './lib/engine';
import { EngineStateProvider, useEngineState } from './lib/engineState';
import { LiveProvider } from './lib/live';
import { ProjectsProvider, useProjects } from './lib/projects';
import { listen } from './lib/shell';

// Each view is its own chunk, loaded when it is first opened; so is the assistant.
const AppAssistant = lazy(() => import('./assistant/AppAssistant'));
const Agents = lazy(() => import('./views/Agents'));
const Memories = lazy(() => import('./views/Memories'));
const Overview = lazy(() => import('./views/Overview'));
const Projects = lazy(() => import('./views/Projects'));
const Settings = lazy(() => import('./views/Settings'));
const Transfer = lazy(() => import('./views/Transfer'));
const Upkeep = lazy(() => import('./views/Upkeep'));

const NAV = [
  { to: '/', label: 'Overview', icon: LayoutDashboard },
  { to: '/memories', label: 'Memories', icon: Brain },
  { to: '/projects', label: 'Projects', icon: FolderKanban },
  { to: '/agents', label: 'Agents', icon: Bot },
  { to: '/upkeep', label: 'Upkeep', icon: Wrench },
  { to: '/transfer', label: 'Transfer', icon: ArrowLeftRight },
  { to: '/settings', label: 'Settings', icon: Cog },
];

function TopBar() {
  const engine = useEngineState();
  const { projects, selected, setSelected } = useProjects();
  const navigate = useNavigate();
  const [query, setQuery] = useState('');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement;
      if (e.key === '/' && !['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName)) {
        e.preventDefault();
        input.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const dot = { ready: 'bg-emerald-500', degraded: 'bg-amber-500', unreachable: 'bg-red-500', checking: 'bg-zinc-400' }[engine.level];
  return (
    <header className="flex items-center gap-3 border-b border-zinc-200 bg-white px-4 py-2 dark:border-zinc-800 dark:bg-zinc-900">
      <span className="flex items-center gap-2 whitespace-nowrap text-sm" data-engine-state={engine.level} title={engineUrl()}>
        <span className={`h-2.5 w-2.5 rounded-full ${dot}`} />
        <span>{engine.text}</span>
      </span>
      <form
        className="relative ml-auto w-96 max-w-full"
        onSubmit={(e) => {
          e.preventDefault();
          if (!query.trim()) return;
          navigate(`/memories?recall=${encodeURIComponent(query.trim())}`);
          // The keys of the results (j, k, Enter) move in the list, not in this box.
          input.current?.blur();
        }}
      >
        <Search size={14} className="absolute left-2.5 top-2.5 muted" />
        <input ref={input} className="input pl-8" placeholder="Recall by meaning  ( / )" aria-label="Recall by meaning" value={query} onChange={(e) => setQuery(e.target.value)} />
      </form>
      <select
        className="input w-56"
        aria-label="Project"
        title="Filters Overview (totals and types), Memories, Projects, Upkeep (audit, prune, reasoning) and the assistant's context"
        value={selected}
        onChange={(e) => setSelected(e.target.value)}
      >
        <option value="">All projects</option>
        {projects.map((p) => (
          <option key={p.id} value={p.id} dir="auto">{p.name}</option>
        ))}
      </select>
    </header>
  );
}

function DeepLinks() {
  const navigate = useNavigate();
  useEffect(
    () =>
      listen('deep-link://new-url', (payload) => {
        // One line per opened link on the console (the shell can show the page's console).
        console.info(`deep-link://new-url ${JSON.stringify(payload)}`);
        const url = Array.isArray(payload) ? String(payload[0] ?? '') : String(payload ?? '');
        // agent-mnera://memory/<id>, agent-mnera://<view>
        const m = /^agent-mnera:\/\/([^/?#]+)(?:\/([^?#]+))?/.exec(url);
        if (!m) return;
        const [, view, id] = m;
        if (view === 'memory' && id) navigate(`/memories?id=${encodeURIComponent(decodeURIComponent(id))}`);
        else if (NAV.some((n) => n.to === `/${view}`)) navigate(`/${view}`);
      }),
    [navigate],
  );
  return null;
}

// While the engine cannot be reached every view says so (its data, if any, is from before).
function EngineDown() {
  const engine = useEngineState();
  if (engine.level !== 'unreachable') return null;
  return <ErrorBox message={`${engine.text}. Every view fetches its data again as soon as the engine answers.`} />;
}

// The first stop of the keyboard: straight to the view, past the rail and the top bar. The page's
// address is the view's route, so the link moves the focus itself instead of following an anchor.
function SkipLink({ target }: { target: RefObject<HTMLElement | null> }) {
  return (
    <a
      href="#main-content"
      className="sr-only z-50 rounded-md bg-indigo-600 px-3 py-2 text-sm text-white focus:not-sr-only focus:fixed focus:left-2 focus:top-2"
      onClick={(e) => {
        e.preventDefault();
        target.current?.focus();
      }}
    >
      Skip to main content
    </a>
  );
}

export default function App() {
  const main = useRef<HTMLElement>(null);
  return (
    <LiveProvider>
      <EngineStateProvider>
      <ProjectsProvider>
        <DeepLinks />
        <SkipLink target={main} />
        <div className="flex h-screen">
          <nav className="flex w-48 shrink-0 flex-col gap-0.5 border-r border-zinc-200 bg-white p-2 pb-16 dark:border-zinc-800 dark:bg-zinc-900" aria-label="Views">
            <div className="mb-3 flex items-center gap-2 px-2 py-1 font-semibold">
              <Activity size={18} className="text-indigo-500" /> Agent Mnera
            </div>
            {NAV.map(({ to, label, icon: Icon }) => (
              <NavLink
                key={to}
                to={to}
                end={to === '/'}
                className={({ isActive }) =>
                  `flex items-center gap-2 rounded-md px-2 py-1.5 text-sm ${isActive ? 'bg-indigo-50 font-medium text-indigo-700 dark:bg-indigo-950/60 dark:text-indigo-200' : 'hover:bg-zinc-100 dark:hover:bg-zinc-800'}`
                }
              >
                <Icon size={16} /> {label}
              </NavLink>
            ))}
          </nav>
          <div className="flex min-w-0 flex-1 flex-col">
            <TopBar />
            {/* No padding at the top of the scrolling area: a sticky header (the memory table's)
                sticks to its very edge, so no row shows above it. The gap is a spacer that scrolls. */}
            <main ref={main} id="main-content" tabIndex={-1} className="min-h-0 flex-1 overflow-y-auto px-4 pb-4 outline-none">
              <div className="h-4" aria-hidden="true" />
              <EngineDown />
              <Suspense fallback={<Skeleton rows={6} />}>
              <Routes>
                <Route path="/" element={<Overview />} />
                <Route path="/memories" element={<Memories />} />
                <Route path="/projects" element={<Projects />} />
                <Route path="/agents" element={<Agents />} />
                <Route path="/upkeep" element={<Upkeep />} />
                <Route path="/transfer" element={<Transfer />} />
                <Route path="/settings" element={<Settings />} />
              </Routes>
              </Suspense>
            </main>
          </div>
        </div>
        {/* After the views in the keyboard's path: the assistant floats over them. */}
        <Suspense fallback={null}>
          <AppAssistant />
        </Suspense>
      </ProjectsProvider>
      </EngineStateProvider>
    </LiveProvider>
  );
}
