// The projects the page knows: those seen in the graph route's nodes (its newest 1,000 memories),
// each named through the project-context route, and the picker's choice.
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from 'react';
import { api } from './engine';

// The project that memories without a named project belong to.
export const DEFAULT_PROJECT_ID = '00000000-0000-4000-a000-000000000001';

export type Project = { id: string; name: string; memory_count: number; path?: string | null; seen: number };

type Projects = {
  projects: Project[];
  selected: string; // a project id, or '' for all projects
  setSelected: (id: string) => void;
  nameOf: (id: string | null | undefined) => string;
  refresh: () => void;
  error: string;
};

const ProjectsContext = createContext<Projects>({
  projects: [], selected: '', setSelected: () => {}, nameOf: (id) => id ?? '', refresh: () => {}, error: '',
});

export function ProjectsProvider({ children }: { children: ReactNode }) {
  const [projects, setProjects] = useState<Project[]>([]);
  const [selected, setSelected] = useState('');
  const [error, setError] = useState('');

  const refresh = useCallback(async () => {
    try {
      const graph = await api.get('/api/v1/graph');
      const seen = new Map<string, number>();
      for (const node of graph.nodes ?? []) {
        if (node.project_id) seen.set(node.project_id, (seen.get(node.project_id) ?? 0) + 1);
      }
      const named = await Promise.all(
        [...seen.entries()].map(async ([id, count]) => {
          try {
            const ctx = await api.get(`/api/v1/project/${encodeURIComponent(id)}/context`);
            return { id, name: ctx.name ?? id, memory_count: ctx.memory_count ?? count, path: ctx.path, seen: count };
          } catch {
            return { id, name: id === DEFAULT_PROJECT_ID ? 'default' : id, memory_count: count, seen: count };
          }
        }),
      );
      named.sort((a, b) => a.name.localeCompare(b.name));
      setProjects(named);
      setError('');
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  }, []);

  useEffect(() => {
    refresh();
  }, [refresh]);

  const nameOf = (id: string | null | undefined) => {
    if (!id) return '';
    return projects.find((p) => p.id === id)?.name ?? id.slice(0, 8);
  };
  return (
    <ProjectsContext.Provider value={{ projects, selected, setSelected, nameOf, refresh, error }}>
      {children}
    </ProjectsContext.Provider>
  );
}

export function useProjects() {
  return useContext(ProjectsContext);
}
