// Every project the engine keeps, each with its counts, and the picker's choice.
//
// No route lists projects; an export of projects alone (no memories, no audit runs) carries every
// project's id, name and path, whatever the age of its memories. Where the browser cannot unpack
// that archive, the projects are those seen in the graph route's nodes (its newest 1,000 memories).
//
// Counts: `active` is the number of memories that are not archived (the total of the memory list
// route for the project), the figure every view shows as "active". `stored` is the project-context
// route's count, which includes archived memories; the default project has no context, so its
// stored count is unknown.
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from 'react';
import { canUnpack, readMembers } from './archive';
import { inBatches } from './batches';
import { api } from './engine';
import { useEngineState } from './engineState';
import { MEMORY_CHANGE_EVENTS, useSettledEvents } from './live';

// The project that memories without a named project belong to.
export const DEFAULT_PROJECT_ID = '00000000-0000-4000-a000-000000000001';
export const DEFAULT_PROJECT_NAME = 'default project';

export type Project = { id: string; name: string; active: number; stored: number | null; path?: string | null };

type Projects = {
  projects: Project[];
  loaded: boolean; // the list has been read at least once
  selected: string; // a project id, or '' for all projects
  setSelected: (id: string) => void;
  nameOf: (id: string | null | undefined) => string;
  refresh: () => void;
  error: string;
};

const ProjectsContext = createContext<Projects>({
  projects: [], loaded: false, selected: '', setSelected: () => {}, nameOf: (id) => id ?? '', refresh: () => {}, error: '',
});

// Active (not archived) memories of one project, or of all projects when `projectId` is empty.
export async function activeCount(projectId: string): Promise<number> {
  const qs = new URLSearchParams({ page: '1', page_size: '1' });
  if (projectId) qs.set('project_id', projectId);
  const answer = await api.get(`/api/v1/memories?${qs}`);
  return Number(answer.total ?? 0);
}

type Known = { id: string; name: string; path?: string | null };

const PROJECTS_MEMBER = 'mnerapack/projects.jsonl';

function parseLine(line: string): any {
  try {
    return line.trim() ? JSON.parse(line) : null;
  } catch {
    return null;
  }
}

// Every project's id and name (the default project among them).
async function knownProjects(): Promise<Known[]> {
  const byId = new Map<string, Known>([[DEFAULT_PROJECT_ID, { id: DEFAULT_PROJECT_ID, name: DEFAULT_PROJECT_NAME }]]);
  if (canUnpack()) {
    const blob = await api.download('/api/v1/export', { memories: false, projects: true, audit_runs: false });
    const members = await readMembers(blob, [PROJECTS_MEMBER]);
    for (const line of (members.get(PROJECTS_MEMBER) ?? '').split('\n')) {
      const p = parseLine(line);
      if (typeof p?.id === 'string' && p.id !== DEFAULT_PROJECT_ID) byId.set(p.id, { id: p.id, name: String(p.name ?? p.id), path: p.path ?? null });
    }
  } else {
    const graph = await api.get('/api/v1/graph');
    for (const n of graph.nodes ?? []) if (n.project_id && !byId.has(n.project_id)) byId.set(n.project_id, { id: n.project_id, name: n.project_id });
  }
  return [...byId.values()];
}

export function ProjectsProvider({ children }: { children: ReactNode }) {
  const [projects, setProjects] = useState<Project[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [selected, setSelected] = useState('');
  const [error, setError] = useState('');
  const { epoch } = useEngineState();

  const refresh = useCallback(async () => {
    try {
      const known = await knownProjects();
      const named = await inBatches(known, async (p): Promise<Project> => {
        const active = await activeCount(p.id);
        if (p.id === DEFAULT_PROJECT_ID) return { ...p, active, stored: null };
        try {
          const ctx = await api.get(`/api/v1/project/${encodeURIComponent(p.id)}/context`);
          return { id: p.id, name: ctx.name ?? p.name, active, stored: ctx.memory_count ?? null, path: ctx.path };
        } catch {
          return { ...p, active, stored: null };
        }
      });
      // The default project is listed while it holds memories.
      const listed = named.filter((p) => p.id !== DEFAULT_PROJECT_ID || p.active > 0);
      listed.sort((a, b) => a.name.localeCompare(b.name));
      setProjects(listed);
      setError('');
      setLoaded(true);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  }, []);

  // Writes and archives change the counts: read them again once a burst of events has passed.
  const settled = useSettledEvents(MEMORY_CHANGE_EVENTS);
  useEffect(() => {
    refresh();
  }, [refresh, epoch, settled]);

  const nameOf = (id: string | null | undefined) => {
    if (!id) return '';
    if (id === DEFAULT_PROJECT_ID) return DEFAULT_PROJECT_NAME;
    return projects.find((p) => p.id === id)?.name ?? id.slice(0, 8);
  };
  return (
    <ProjectsContext.Provider value={{ projects, loaded, selected, setSelected, nameOf, refresh, error }}>
      {children}
    </ProjectsContext.Provider>
  );
}

export function useProjects() {
  return useContext(ProjectsContext);
}
