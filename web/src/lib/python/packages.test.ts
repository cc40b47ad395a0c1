// @vitest-environment node
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { PackageIndex } from './packages';

const BASE = 'https://mirror.test/pyodide/v0.27.5/full/';
const wheel = new TextEncoder().encode('wheel bytes');
const tampered = new TextEncoder().encode('tampered wheel');
const sha = (b: Uint8Array) => createHash('sha256').update(b).digest('hex');

function lockOf(version: string, packages: Record<string, { file_name: string; sha256: string }>) {
  return new TextEncoder().encode(JSON.stringify({ info: { version }, packages }));
}

// An index answering from a table of paths; every address asked is kept.
function indexOf(files: Record<string, Uint8Array | number>) {
  const asked: string[] = [];
  const fetchFn = (async (input: RequestInfo | URL) => {
    const url = String(input);
    asked.push(url);
    const f = files[url.slice(BASE.length)];
    if (f === undefined) throw new TypeError('Failed to fetch');
    if (typeof f === 'number') return new Response('', { status: f });
    return new Response(f.slice());
  }) as typeof fetch;
  return { asked, fetchFn };
}

const bundled = lockOf('0.27.5', { numpy: { file_name: 'numpy-2.0.2.whl', sha256: sha(wheel) } }).buffer;

describe('PackageIndex', () => {
  it("uses the index's lock file and hands out only its files, checked against their SHA-256 and the bundle's", async () => {
    const { asked, fetchFn } = indexOf({
      'pyodide-lock.json': lockOf('0.27.5', {
        good: { file_name: 'good-1.0.whl', sha256: sha(wheel).toUpperCase() },
        bad: { file_name: 'bad-1.0.whl', sha256: sha(new TextEncoder().encode('other')) },
        sneaky: { file_name: '../../etc/passwd', sha256: sha(wheel) },
        // The bundle knows this file with the digest of other bytes than the index lists.
        numpy: { file_name: 'numpy-2.0.2.whl', sha256: sha(tampered) },
      }),
      'numpy-2.0.2.whl': tampered,
      'good-1.0.whl': wheel,
      'bad-1.0.whl': wheel,
    });
    const index = new PackageIndex({ bundledLock: bundled, indexUrl: async () => BASE.slice(0, -1), fetch: fetchFn });
    const lock = await index.lock();
    expect(lock.problem).toBeUndefined();
    expect(new Uint8Array(await index.file('good-1.0.whl'))).toEqual(wheel);
    await expect(index.file('bad-1.0.whl')).rejects.toThrow('bad-1.0.whl 的内容与包索引中的 SHA-256 不符，已拒绝使用');
    await expect(index.file('numpy-2.0.2.whl')).rejects.toThrow('numpy-2.0.2.whl 的内容与包索引中的 SHA-256 不符，已拒绝使用');
    await expect(index.file('scipy-1.0.whl')).rejects.toThrow('scipy-1.0.whl 不在包索引中');
    await expect(index.file('../../etc/passwd')).rejects.toThrow('不在包索引中');
    expect(asked).toEqual([`${BASE}pyodide-lock.json`, `${BASE}good-1.0.whl`, `${BASE}bad-1.0.whl`, `${BASE}numpy-2.0.2.whl`]);
  });

  it('falls back to the bundled list with the reason, and fetches nothing when off', async () => {
    const cases: Array<[Record<string, Uint8Array | number>, string]> = [
      [{}, '无法连接 https://mirror.test（Failed to fetch）'],
      [{ 'pyodide-lock.json': 404 }, 'https://mirror.test 对 pyodide-lock.json 答复了 HTTP 404'],
      [{ 'pyodide-lock.json': lockOf('0.26.0', {}) }, '包索引的 Pyodide 版本是 0.26.0，不是 0.27.5'],
    ];
    for (const [files, problem] of cases) {
      const { fetchFn } = indexOf({ ...files, 'numpy-2.0.2.whl': wheel });
      const index = new PackageIndex({ bundledLock: bundled, indexUrl: async () => BASE, fetch: fetchFn });
      const lock = await index.lock();
      expect(lock.problem).toBe(problem);
      expect(new Uint8Array(lock.buffer)).toEqual(new Uint8Array(bundled));
      // The bundled list's packages are still fetched from the index, checked against it.
      expect(new Uint8Array(await index.file('numpy-2.0.2.whl'))).toEqual(wheel);
    }
    const { asked, fetchFn } = indexOf({});
    const off = new PackageIndex({ bundledLock: bundled, indexUrl: async () => '  ', fetch: fetchFn });
    expect(await off.lock()).toMatchObject({ off: true, problem: '设置中的 Python 包地址为空，下载已关闭' });
    await expect(off.file('numpy-2.0.2.whl')).rejects.toThrow('设置中的 Python 包地址为空，下载已关闭');
    expect(asked).toEqual([]);
  });
});
