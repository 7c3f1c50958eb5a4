// Reads members of a plain (not enciphered) mnerapack, as the export route answers it: a gzip
// stream holding a tar archive. Only what the page needs: named members as text.

const BLOCK = 512;

function field(header: Uint8Array, start: number, length: number): string {
  const bytes = header.subarray(start, start + length);
  const end = bytes.indexOf(0);
  return new TextDecoder().decode(end < 0 ? bytes : bytes.subarray(0, end));
}

// True when this browser can unpack an archive (DecompressionStream).
export function canUnpack(): boolean {
  return typeof DecompressionStream === 'function';
}

// The text of each member of `archive` named in `wanted` (names as in the archive, e.g.
// "mnerapack/projects.jsonl"). A damaged archive is refused with a plain message.
export async function readMembers(archive: Blob, wanted: string[]): Promise<Map<string, string>> {
  let tar: Uint8Array;
  try {
    tar = new Uint8Array(await new Response(archive.stream().pipeThrough(new DecompressionStream('gzip'))).arrayBuffer());
  } catch {
    throw new Error('The export is not a readable archive');
  }
  const out = new Map<string, string>();
  for (let offset = 0; offset + BLOCK <= tar.length; ) {
    const header = tar.subarray(offset, offset + BLOCK);
    if (header.every((b) => b === 0)) break;
    const prefix = field(header, 345, 155);
    const name = (prefix ? `${prefix}/` : '') + field(header, 0, 100);
    const size = parseInt(field(header, 124, 12).trim() || '0', 8);
    const start = offset + BLOCK;
    if (!Number.isFinite(size) || size < 0 || start + size > tar.length) throw new Error('The export is a damaged archive');
    if (wanted.includes(name)) out.set(name, new TextDecoder().decode(tar.subarray(start, start + size)));
    offset = start + Math.ceil(size / BLOCK) * BLOCK;
  }
  return out;
}
