// The projects the page knows: those seen in the graph route's nodes (its newest 1,000 memories),
// each named through the project-context route, and the picker's choice.
//
// Counts: `active` is the number of memories that are not archived (the total of the memory list
// route for the project), the figure every view shows as "active". `stored` is the project-context
// route's count, which includes archived memories; the default project has no context, so its
// stored count is unknown.
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from 'react';
import { api } from './engine';
import { useEngineState } from './engineState';
import { useLive } from './live';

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

export function ProjectsProvider({ children }: { children: ReactNode }) {
  const [projects, setProjects] = useState<Project[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [selected, setSelected] = useState('');
  const [error, setError] = useState('');
  const { epoch } = useEngineState();

  const refresh = useCallback(async () => {
    try {
      const graph = await api.get('/api/v1/graph');
      const ids = [...new Set<string>((graph.nodes ?? []).map((n: any) => n.project_id).filter(Boolean))];
      const named = await Promise.all(
        ids.map(async (id): Promise<Project> => {
          const active = await activeCount(id);
          if (id === DEFAULT_PROJECT_ID) return { id, name: DEFAULT_PROJECT_NAME, active, stored: null };
          try {
            const ctx = await api.get(`/api/v1/project/${encodeURIComponent(id)}/context`);
            return { id, name: ctx.name ?? id, active, stored: ctx.memory_count ?? null, path: ctx.path };
          } catch {
            return { id, name: id, active, stored: null };
          }
        }),
      );
      named.sort((a, b) => a.name.localeCompare(b.name));
      setProjects(named);
      setError('');
      setLoaded(true);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  }, []);

  useEffect(() => {
    refresh();
  }, [refresh, epoch]);

  // Writes and archives change the counts: read them again once a burst of events has passed.
  const { subscribe } = useLive();
  useEffect(() => {
    let timer: number | undefined;
    const off = subscribe((e) => {
      if (!['memory_write', 'memory_archived'].includes(e.event_type)) return;
      window.clearTimeout(timer);
      timer = window.setTimeout(refresh, 400);
    });
    return () => {
      off();
      window.clearTimeout(timer);
    };
  }, [subscribe, refresh]);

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
