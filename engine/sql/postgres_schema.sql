-- Deployment schema of server mode: the tables the engine's Postgres store expects to find.
-- Load it once into an empty database before the engine's first start, as the role the engine
-- connects with:   psql "$DATABASE_URL" -v ON_ERROR_STOP=1 -f engine/sql/postgres_schema.sql
-- The engine creates its remaining tables (cache and expansion metrics, shares, context
-- artifacts and their sources) itself. Times without zone hold UTC.

CREATE TYPE memory_type AS ENUM ('decision', 'error', 'pattern', 'entity', 'preference', 'context', 'fact');

CREATE TABLE projects (
  id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name        text NOT NULL UNIQUE,
  path        text,
  created_at  timestamp without time zone NOT NULL DEFAULT (now() AT TIME ZONE 'UTC')
);

CREATE TABLE memories (
  id                uuid PRIMARY KEY,
  content           text NOT NULL,
  content_hash      text NOT NULL UNIQUE,
  memory_type       memory_type NOT NULL,
  importance        double precision NOT NULL DEFAULT 0.5,
  source_agent      text NOT NULL,
  source_session    text,
  project_id        uuid NOT NULL,
  embedding_id      text,
  supersedes        uuid,
  tags              text[] NOT NULL DEFAULT '{}',
  created_at        timestamp without time zone NOT NULL,
  updated_at        timestamp without time zone NOT NULL,
  last_accessed_at  timestamp without time zone,
  access_count      integer NOT NULL DEFAULT 0,
  is_archived       boolean NOT NULL DEFAULT false
);
CREATE INDEX memories_project_id_idx ON memories (project_id);
CREATE INDEX memories_memory_type_idx ON memories (memory_type);
CREATE INDEX memories_recent_idx ON memories (importance DESC, created_at DESC) WHERE NOT is_archived;
CREATE INDEX memories_created_at_idx ON memories (created_at, id);
CREATE INDEX memories_tags_idx ON memories USING gin (tags);

CREATE TABLE semantic_cache (
  id             uuid PRIMARY KEY,
  query_hash     text NOT NULL UNIQUE,
  query_text     text NOT NULL,
  response_text  text NOT NULL,
  embedding_id   text,
  model          text NOT NULL,
  context_depth  integer NOT NULL DEFAULT 1,
  hit_count      integer NOT NULL DEFAULT 0,
  created_at     timestamp without time zone NOT NULL,
  expires_at     timestamp without time zone NOT NULL
);
CREATE INDEX semantic_cache_expires_at_idx ON semantic_cache (expires_at);
CREATE INDEX semantic_cache_model_idx ON semantic_cache (model);

CREATE TABLE audit_runs (
  id                 uuid PRIMARY KEY,
  scope              text NOT NULL,
  project_id         uuid,
  findings           jsonb NOT NULL DEFAULT '[]',
  memories_analyzed  integer NOT NULL DEFAULT 0,
  suppressed_count   integer NOT NULL DEFAULT 0,
  run_at             timestamp without time zone NOT NULL
);
CREATE INDEX audit_runs_scope_idx ON audit_runs (scope);
CREATE INDEX audit_runs_project_id_idx ON audit_runs (project_id);
CREATE INDEX audit_runs_run_at_idx ON audit_runs (run_at DESC);

CREATE TABLE agents (
  id             uuid PRIMARY KEY,
  agent_type     text NOT NULL,
  display_name   text NOT NULL,
  last_seen      timestamp without time zone NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  session_count  integer NOT NULL DEFAULT 0,
  memory_count   integer NOT NULL DEFAULT 0
);
