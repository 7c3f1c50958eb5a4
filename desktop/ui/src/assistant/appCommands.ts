// What this app offers the assistant: the places it can show (anchors) and the commands it may
// run, each with the parameters it accepts. The assistant engine is not authenticated to the app,
// so a command runs only when it is one of these, with parameters that pass their checks, and a
// destructive one only after the user confirms it here.
import { MEMORY_TYPES } from '../lib/engine';

export type Anchor = { id: string; label: string; route: string };

export const ANCHORS: Anchor[] = [
  { id: 'view.overview', label: 'Overview', route: '/' },
  { id: 'view.memories', label: 'Memories', route: '/memories' },
  { id: 'view.projects', label: 'Projects', route: '/projects' },
  { id: 'view.agents', label: 'Agents', route: '/agents' },
  { id: 'view.upkeep', label: 'Upkeep', route: '/upkeep' },
  { id: 'view.transfer', label: 'Transfer', route: '/transfer' },
  { id: 'view.settings', label: 'Settings', route: '/settings' },
];

type ParamSpec =
  | { kind: 'text'; required: boolean; max: number }
  | { kind: 'choice'; required: boolean; values: readonly string[] }
  | { kind: 'list'; required: boolean; maxItems: number; maxLength: number };

export type CommandSpec = {
  id: string;
  label: string;
  description: string;
  risk: 'low' | 'medium' | 'high';
  destructive: boolean;
  undoStrategy: string;
  parameters: Record<string, ParamSpec>;
};

const VIEW_NAMES = ANCHORS.map((a) => a.id.slice('view.'.length));

export const COMMANDS: CommandSpec[] = [
  {
    id: 'open_view',
    label: 'Open a view',
    description: 'Shows one of the views: ' + VIEW_NAMES.join(', '),
    risk: 'low',
    destructive: false,
    undoStrategy: 'none',
    parameters: { view: { kind: 'choice', required: true, values: VIEW_NAMES } },
  },
  {
    id: 'recall_memories',
    label: 'Recall memories',
    description: 'Searches the memories by meaning and shows the results',
    risk: 'low',
    destructive: false,
    undoStrategy: 'none',
    parameters: { query: { kind: 'text', required: true, max: 500 } },
  },
  {
    id: 'remember_memory',
    label: 'Remember a memory',
    description: 'Stores a new memory',
    risk: 'medium',
    destructive: false,
    undoStrategy: 'archive_memory',
    parameters: {
      content: { kind: 'text', required: true, max: 10000 },
      type: { kind: 'choice', required: false, values: MEMORY_TYPES },
      tags: { kind: 'list', required: false, maxItems: 20, maxLength: 64 },
    },
  },
  {
    id: 'archive_memory',
    label: 'Archive a memory',
    description: 'Archives (forgets) one memory by its id',
    risk: 'high',
    destructive: true,
    undoStrategy: 'none',
    parameters: { memory_id: { kind: 'text', required: true, max: 200 } },
  },
];

// The command's declaration, or an error naming the unknown command.
export function commandSpec(commandId: string): CommandSpec {
  const spec = COMMANDS.find((c) => c.id === commandId);
  if (!spec) throw new Error(`Unknown command: ${commandId}`);
  return spec;
}

// Checks `parameters` against the command's declaration; throws the first problem found.
export function validateParameters(spec: CommandSpec, parameters: Record<string, unknown>): Record<string, unknown> {
  if (!parameters || typeof parameters !== 'object' || Array.isArray(parameters)) throw new Error('Parameters must be a JSON object.');
  for (const name of Object.keys(parameters)) {
    if (!(name in spec.parameters)) throw new Error(`Unknown parameter for ${spec.id}: ${name}`);
  }
  const out: Record<string, unknown> = {};
  for (const [name, p] of Object.entries(spec.parameters)) {
    const value = parameters[name];
    if (value === undefined || value === null) {
      if (p.required) throw new Error(`Parameter ${name} is required`);
      continue;
    }
    if (p.kind === 'text') {
      if (typeof value !== 'string' || !value.trim()) throw new Error(`Parameter ${name} must be non-empty text`);
      if (value.length > p.max) throw new Error(`Parameter ${name} is longer than ${p.max} characters`);
      out[name] = value.trim();
    } else if (p.kind === 'choice') {
      if (typeof value !== 'string' || !p.values.includes(value)) throw new Error(`Parameter ${name} must be one of: ${p.values.join(', ')}`);
      out[name] = value;
    } else {
      if (!Array.isArray(value) || value.length > p.maxItems || value.some((v) => typeof v !== 'string' || v.length > p.maxLength)) {
        throw new Error(`Parameter ${name} must be a list of at most ${p.maxItems} texts of at most ${p.maxLength} characters`);
      }
      out[name] = value.map((v) => (v as string).trim()).filter(Boolean);
    }
  }
  return out;
}

// The manifest this app registers with: its anchors and commands as the engine sees them.
export function manifest(version: string) {
  return {
    appId: 'agent-mnera',
    name: 'Agent Mnera',
    version,
    anchors: ANCHORS.map(({ id, label, route }) => ({ id, label, navigation: { route } })),
    commands: COMMANDS.map(({ id, label, description, risk, undoStrategy, parameters, destructive }) => ({ id, label, description, risk, undoStrategy, destructive, parameters })),
  };
}
