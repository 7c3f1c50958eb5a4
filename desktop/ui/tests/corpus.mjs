// A corpus shaped like a busy user's: several projects, one of which has only memories older than
// the newest 1,000, several writing agents, a very long memory and right-to-left texts. The bulk
// arrives in one archive through the import route (a mnerapack built here); the rest through the
// remember route, as agents write.
import { createHash, randomUUID } from 'node:crypto';
import { gzipSync } from 'node:zlib';
import { rest } from './harness.mjs';

export const OLD_PROJECT = 'legacy-billing';
export const BULK_PROJECT = 'telemetry';
export const BULK_WRITER = 'codex';
export const BULK_COUNT = 1010;
export const OLD_COUNT = 3;
export const RTL_TEXT = 'نستخدم قاعدة بيانات PostgreSQL 15 للمخزن الرئيسي في كل الخدمات';
export const LONG_MARK = 'Release checklist for the payments gateway';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

// One ustar member: a 512-byte header, the bytes, zero padding to the block.
function tarMember(name, data, mtime) {
  const header = Buffer.alloc(512);
  header.write(name, 0, 'utf8');
  const octal = (value, length) => value.toString(8).padStart(length - 1, '0') + '\0';
  header.write(octal(0o644, 8), 100);
  header.write(octal(0, 8), 108);
  header.write(octal(0, 8), 116);
  header.write(octal(data.length, 12), 124);
  header.write(octal(mtime, 12), 136);
  header.write('        ', 148);
  header.write('0', 156);
  header.write('ustar\u000000', 257, 'binary');
  let sum = 0;
  for (const byte of header) sum += byte;
  header.write(octal(sum, 7) + ' ', 148);
  const padding = Buffer.alloc((512 - (data.length % 512)) % 512);
  return Buffer.concat([header, data, padding]);
}

// A plain mnerapack holding `memories` and `projects` (records as the archive lines carry them).
export function mnerapack(memories, projects) {
  const lines = (items) => Buffer.from(items.map((x) => JSON.stringify(x) + '\n').join(''));
  const members = {
    'memories.jsonl': lines(memories),
    'projects.jsonl': lines(projects),
    'audit_runs.jsonl': Buffer.alloc(0),
    'vectors.jsonl': Buffer.alloc(0),
  };
  const checksums = Object.entries(members).map(([name, data]) => `${sha256(data)}  ${name}\n`).join('');
  const manifest = {
    schema_version: '1.0.0',
    mnera_version: '0.3.1',
    created_at: new Date().toISOString(),
    source: { host: 'test', postgres_version: 'unknown', exporter: 'cli' },
    scope: { projects: true, memories: true, audit_runs: false, project_filter: null, since: null, until: null },
    counts: { memories: memories.length, projects: projects.length, audit_runs: 0, vectors: 0 },
    encryption: null,
  };
  const mtime = Math.floor(Date.now() / 1000);
  const blocks = [tarMember('mnerapack/manifest.json', Buffer.from(JSON.stringify(manifest)), mtime)];
  for (const [name, data] of Object.entries(members)) blocks.push(tarMember(`mnerapack/${name}`, data, mtime));
  blocks.push(tarMember('mnerapack/checksums.sha256', Buffer.from(checksums), mtime));
  const tar = Buffer.concat([...blocks, Buffer.alloc(1024)]);
  const padded = Buffer.concat([tar, Buffer.alloc((10240 - (tar.length % 10240)) % 10240)]);
  return gzipSync(padded, { level: 9 });
}

// One memory as an archive line carries it; `supersedes` and `archived` make a replaced one.
export function memoryLine(content, projectId, createdAt, writer, type = 'fact', { supersedes = null, archived = false } = {}) {
  return {
    id: randomUUID(), content, content_hash: sha256(content), memory_type: type, importance: 0.5, source_agent: writer,
    source_session: null, project_id: projectId, embedding_id: null, supersedes, tags: ['imported'],
    created_at: createdAt, updated_at: createdAt, last_accessed_at: null, access_count: 0, is_archived: archived,
  };
}

export async function importArchive(engine, bytes) {
  const form = new FormData();
  form.append('file', new Blob([bytes]), 'corpus.mnerapack');
  const response = await fetch(`${engine.url}/api/v1/import`, { method: 'POST', body: form });
  if (!response.ok) throw new Error(`import: ${response.status} ${await response.text()}`);
  const answer = await response.json();
  if (answer.errors?.length) throw new Error(`import: ${answer.errors.join('; ')}`);
  return answer;
}

// Fills `engine`; answers the ids the journeys look for.
export async function buildCorpus(engine) {
  const day = 86400000;
  const now = Date.now();
  const oldProject = { id: randomUUID(), name: OLD_PROJECT, path: null, created_at: '2025-02-01T09:00:00Z' };
  const bulkProject = { id: randomUUID(), name: BULK_PROJECT, path: null, created_at: new Date(now - 40 * day).toISOString() };
  const memories = [];
  for (let i = 0; i < OLD_COUNT; i++) {
    memories.push(memoryLine(`Invoices of the legacy billing system are rounded half up (rule ${i})`, oldProject.id, `2025-03-0${i + 1}T10:00:00Z`, 'claude-code', 'decision'));
  }
  for (let i = 0; i < BULK_COUNT; i++) {
    const at = new Date(now - 20 * day + i * 60000).toISOString();
    memories.push(memoryLine(`Telemetry sample ${i}: the ingest worker batched ${i % 97} spans in ${i % 13} ms`, bulkProject.id, at, BULK_WRITER));
  }
  await importArchive(engine, mnerapack(memories, [oldProject, bulkProject]));

  const remember = (content, project, agent, type = 'fact', tags = ['seeded']) => rest(engine, '/api/v1/remember', { content, type, project, tags }, { agent });
  const ids = {};
  ids.rtl = (await remember(RTL_TEXT, 'payments', 'gemini-cli', 'decision')).id;
  ids.hebrew = (await remember('הבדיקות רצות על שני מעבדים בלבד', 'web-app', 'claude-code')).id;
  const paragraph = 'Run the migrations on a copy first, check the ledger totals against the previous day, and keep the old gateway warm until the new one has answered for an hour. ';
  ids.long = (await remember(`${LONG_MARK}. ${paragraph.repeat(Math.ceil(10000 / paragraph.length))}`.slice(0, 10000), 'payments', 'claude-code', 'pattern')).id;
  for (let i = 0; i < 8; i++) {
    await remember(`Web app note ${i}: the router lazy-loads view ${i} and caches its data for ${i + 1} minutes`, 'storefront-web-frontend', ['claude-code', 'codex', 'gemini-cli'][i % 3], 'fact', ['seeded', 'frontend-routing', 'lazy-loading']);
  }
  for (let i = 0; i < 6; i++) {
    await remember(`Payments note ${i}: webhook retries back off ${2 ** i} seconds`, 'payments', i % 2 ? 'codex' : 'claude-code');
  }
  for (const [id, type] of [['claude-code', 'claude'], ['codex', 'codex'], ['gemini-cli', 'gemini']]) {
    await rest(engine, '/api/v1/agents/heartbeat', { id, agent_type: type, display_name: id }, { method: 'POST' });
  }
  return { ids, oldProjectId: oldProject.id, bulkProjectId: bulkProject.id };
}
