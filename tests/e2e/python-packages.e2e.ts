// Python packages the bundled runtime lacks, end to end: a package index on 127.0.0.1 stands in for
// the CDN (its lock file and wheels built here with python3's zipfile), the address is the page's
// setting, and the page's runner fetches the files, checks their SHA-256 and hands them to the
// sandbox. A stand-in matplotlib proves the figure capture, through the tool and in the chat.
import type { Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server as HttpServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, openApp, shots, test, type Server } from './server';
import { invokeOn, type FakeProvider } from './fakes';

const INDEX_PATH = '/pyodide/v0.27.5/full/';

// Writes the wheels into the folder and prints what the test needs to know about them.
const BUILD_WHEELS = String.raw`
import base64, hashlib, io, json, struct, sys, zipfile, zlib

out = sys.argv[1]

def png(width, height, rgb):
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")

def wheel(name, files, file_name=None):
    info = f"{name}-1.0.dist-info"
    files = dict(files)
    files[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n"
    files[f"{info}/WHEEL"] = "Wheel-Version: 1.0\nGenerator: zelvik-test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    files[f"{info}/top_level.txt"] = name + "\n"
    files[f"{info}/RECORD"] = "".join(f"{p},,\n" for p in files) + f"{info}/RECORD,,\n"
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for path, text in files.items():
            z.writestr(path, text)
    data = buffer.getvalue()
    file_name = file_name or f"{name}-1.0-py3-none-any.whl"
    with open(f"{out}/{file_name}", "wb") as f:
        f.write(data)
    return {"file_name": file_name, "sha256": hashlib.sha256(data).hexdigest()}

figures = {1: png(160, 90, (214, 76, 60)), 2: png(120, 120, (52, 110, 214))}
pyplot = f'''
import base64
import matplotlib

PNGS = {{1: base64.b64decode("{base64.b64encode(figures[1]).decode()}"), 2: base64.b64decode("{base64.b64encode(figures[2]).decode()}")}}
saved = []
_open = {{}}
_current = [None]

class Figure:
    def __init__(self, number):
        self.number = number

    def savefig(self, target, **options):
        saved.append([self.number, options.get("format"), options.get("dpi"), options.get("bbox_inches"), matplotlib.backend])
        target.write(PNGS[self.number])

def figure(num=None):
    if num is None:
        num = max(_open, default=0) + 1
    _current[0] = _open.setdefault(num, Figure(num))
    return _current[0]

def plot(*args, **kwargs):
    if _current[0] is None or _current[0].number not in _open:
        figure()

def get_fignums():
    return sorted(_open)

def close(which=None):
    if which == "all":
        _open.clear()
        _current[0] = None

def show(*args, **kwargs):
    raise RuntimeError("the page's show was not put in place")
'''
packages = {
    "zvdemo": wheel("zvdemo", {"zvdemo/__init__.py": "def greet():\n    return 'hello from zvdemo'\n"}),
    "matplotlib": wheel("matplotlib", {
        "matplotlib/__init__.py": "backend = None\n\ndef use(name):\n    global backend\n    backend = name\n",
        "matplotlib/pyplot.py": pyplot,
    }),
}
# Listed with the digest of other bytes than those served.
broken = wheel("zvbroken", {"zvbroken/__init__.py": "print('must never run')\n"})
broken["sha256"] = hashlib.sha256(b"other bytes").hexdigest()
packages["zvbroken"] = broken
print(json.dumps({"packages": packages, "pngs": {n: base64.b64encode(p).decode() for n, p in figures.items()}}))
`;

interface Built {
  packages: Record<string, { file_name: string; sha256: string }>;
  pngs: Record<string, string>;
}

interface PackageIndex {
  url: string;
  requests: string[];
  close(): Promise<void>;
}

async function startIndex(dir: string, built: Built): Promise<PackageIndex> {
  const lock = {
    info: { abi_version: '2024_0', arch: 'wasm32', platform: 'emscripten_3_1_58', python: '3.12.7', version: '0.27.5' },
    packages: Object.fromEntries(
      Object.entries(built.packages).map(([name, p]) => [
        name,
        { name, version: '1.0', file_name: p.file_name, install_dir: 'site', sha256: p.sha256, package_type: 'package', imports: [name], depends: [], unvendored_tests: false },
      ]),
    ),
  };
  const requests: string[] = [];
  const server: HttpServer = createServer((req, res) => {
    const path = (req.url ?? '').split('?')[0]!;
    requests.push(path);
    // The page fetches across origins.
    res.setHeader('Access-Control-Allow-Origin', '*');
    const name = path.startsWith(INDEX_PATH) ? path.slice(INDEX_PATH.length) : '';
    if (name === 'pyodide-lock.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(lock));
      return;
    }
    if (Object.values(built.packages).some((p) => p.file_name === name)) {
      res.setHeader('Content-Type', 'application/octet-stream');
      res.end(readFileSync(join(dir, name)));
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}${INDEX_PATH}`,
    requests,
    close: () => new Promise((r) => server.close(() => r())),
  };
}

// A port on which nothing listens: one that was just given up.
async function closedPort(): Promise<number> {
  const s = createServer();
  await new Promise<void>((r) => s.listen(0, '127.0.0.1', r));
  const port = (s.address() as { port: number }).port;
  await new Promise((r) => s.close(r));
  return port;
}

interface Result {
  stdout: string;
  stderr: string;
  exit_code: number;
  images: Array<{ data: string; mime_type: string; label: string | null }>;
}

async function runPython(page: Page, code: string): Promise<{ success: boolean; error: string | null; result: Result }> {
  const reply = await page.evaluate(
    ([args]) => window.__zelvik!.invoke('zelvik_test_execute_code', { arguments: args, timeoutSecs: 240 }),
    [JSON.stringify({ language: 'python', code })],
  );
  const envelope = reply as { ok: boolean; data: { output: string; error: string | null; success: boolean } };
  expect(envelope.ok).toBe(true);
  return { success: envelope.data.success, error: envelope.data.error, result: JSON.parse(envelope.data.output) };
}

// The page with the given package index address (the policy of a page follows the setting
// when the page is loaded), collecting the runtime's status texts.
async function openWithIndex(page: Page, server: Server, url: string) {
  const set = await invokeOn(server, 'update_global_config', { req: { python_package_index_url: url } });
  expect(set.ok, JSON.stringify(set)).toBe(true);
  await page.addInitScript(() => {
    // Not in the sandbox frame, which has no storage.
    if (window !== window.parent) return;
    const seen: string[] = [];
    (window as unknown as { __pythonStatus: string[] }).__pythonStatus = seen;
    window.addEventListener('zelvik-python-status', (e) => {
      const d = (e as CustomEvent<{ status: string; detail?: string }>).detail;
      seen.push(d.detail ? `${d.status}: ${d.detail}` : d.status);
    });
  });
  await openApp(page, server, `/?new_task=${randomUUID()}`);
}

const statuses = (page: Page) => page.evaluate(() => (window as unknown as { __pythonStatus: string[] }).__pythonStatus);

let server: Server;
let index: PackageIndex;
let provider: FakeProvider;
let built: Built;
let wheels: string;

test.use({ serverOptions: {} });
test.beforeAll(async ({ server: s, provider: p }) => {
  wheels = mkdtempSync(join(tmpdir(), 'zelvik-wheels-'));
  built = JSON.parse(execFileSync('python3', ['-c', BUILD_WHEELS, wheels], { encoding: 'utf8' })) as Built;
  index = await startIndex(wheels, built);
  provider = p;
  server = s;
});

test.afterAll(async () => {
  await index?.close();
  rmSync(wheels, { recursive: true, force: true });
});

test.describe('python packages from the index', () => {
  test.describe.configure({ mode: 'serial' });
  test.setTimeout(240_000);

  test('a package of the index is loaded on import; one whose bytes do not match is refused', async ({ page }) => {
    await openWithIndex(page, server, index.url);
    // Nothing is fetched for code that needs only the standard library.
    expect((await runPython(page, 'import json\nprint(json.dumps([1]))')).result.stdout).toBe('[1]\n');
    expect(index.requests).toEqual([]);

    const loaded = await runPython(page, 'import zvdemo\nprint(zvdemo.greet())');
    expect(loaded.result).toMatchObject({ stdout: 'hello from zvdemo\n', stderr: '', exit_code: 0 });
    expect(index.requests).toEqual([`${INDEX_PATH}pyodide-lock.json`, `${INDEX_PATH}zvdemo-1.0-py3-none-any.whl`]);
    expect(await statuses(page)).toContain('loading: 正在下载 Python 包 zvdemo …');

    const refused = await runPython(page, 'import zvbroken');
    expect(refused.success).toBe(false);
    expect(index.requests).toContain(`${INDEX_PATH}zvbroken-1.0-py3-none-any.whl`);
    expect(refused.result.stdout).toBe('');
    expect(refused.error).toMatch(/ModuleNotFoundError: No module named 'zvbroken'\nPython 包 zvbroken 无法下载：zvbroken-1\.0-py3-none-any\.whl 的内容与包索引中的 SHA-256 不符，已拒绝使用。$/);
    // A module that no package of the index provides says so.
    const absent = await runPython(page, 'import zvnothing');
    expect(absent.error).toMatch(/No module named 'zvnothing'\n模块 zvnothing 不在 Pyodide 0\.27\.5 的包索引中，无法下载。$/);
    // Code that does not parse fails with its own message, and nothing about packages.
    const unreadable = await runPython(page, 'import zvdemo\nprint(');
    expect(unreadable.error).toContain('SyntaxError');
    expect(unreadable.error).not.toContain('无法下载');
  });

  test('figures shown are captured as PNG images in order, labelled, and closed', async ({ page }) => {
    await openWithIndex(page, server, index.url);
    const shown = await runPython(
      page,
      [
        'import matplotlib.pyplot as plt',
        'plt.figure()',
        'plt.plot([1, 2, 3])',
        'plt.figure()',
        'plt.plot([3, 1])',
        'plt.show()',
        'print(plt.get_fignums())',
      ].join('\n'),
    );
    expect(shown.result.stderr).toBe('');
    expect(shown.result.stdout).toBe('[]\n');
    expect(shown.result.images).toEqual([
      { data: built.pngs['1'], mime_type: 'image/png', label: 'Figure 1' },
      { data: built.pngs['2'], mime_type: 'image/png', label: 'Figure 2' },
    ]);
    // Saved through the non-interactive back end, at 100 dpi with a tight box.
    const saved = await runPython(page, 'import matplotlib.pyplot as plt\nprint(plt.saved)');
    expect(saved.result.stdout).toBe("[[1, 'png', 100, 'tight', 'Agg'], [2, 'png', 100, 'tight', 'Agg']]\n");
    expect(saved.result.images).toEqual([]);
    // A figure that is never shown yields nothing; "plt." alone puts the capture in place.
    expect((await runPython(page, 'plt.figure()\nprint(len(plt.get_fignums()))')).result).toMatchObject({ stdout: '1\n', images: [] });
    const later = await runPython(page, 'plt.show()');
    expect(later.result.images.map((i) => i.label)).toEqual(['Figure 1']);
  });

  test('a figure reaches the chat through the tool call', async ({ page }) => {
    const code = 'import matplotlib.pyplot as plt\nplt.figure()\nplt.plot([1, 2])\nplt.show()';
    const res = await fetch(`http://127.0.0.1:${provider.port}/_script/figure`, {
      method: 'POST',
      body: JSON.stringify({
        replies: [
          { tool_calls: [{ id: 'py1', name: 'execute_code', arguments: JSON.stringify({ language: 'python', code }) }] },
          { text: '图已画好。' },
        ],
      }),
    });
    expect(res.status).toBe(204);
    const added = await invokeOn<string>(server, 'add_provider_cmd', {
      req: { name: 'Fake', api_key: 'sk-e2e-key-0000', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/figure/openai`, models: ['m-1'] },
    });
    expect(added.ok, JSON.stringify(added)).toBe(true);
    const bound = await invokeOn(server, 'switch_role_cmd', { req: { role: 'general', provider_id: added.data, protocol: 'openai', model_id: 'm-1' } });
    expect(bound.ok, JSON.stringify(bound)).toBe(true);
    // The first Python run of a fresh page loads the runtime within the run's limit; on a busy machine
    // that load alone can pass the default 30 s, so this run gets the limit the direct runs above get.
    const configured = await invokeOn(server, 'update_global_config', { req: { approval_mode: 'auto_all', sandbox_timeout_secs: 240 } });
    expect(configured.ok, JSON.stringify(configured)).toBe(true);

    await openWithIndex(page, server, index.url);
    const box = page.locator('.composer-input');
    await box.fill('画一张图');
    await box.press('Enter');
    const card = page.locator('.tool-card[data-call="py1"]');
    await expect(card).toHaveAttribute('data-status', 'done', { timeout: 200_000 });
    await expect(page.getByText('图已画好。')).toBeVisible();
    if ((await card.locator('.tool-body').count()) === 0) await card.locator('.tool-head').click();
    const figure = card.locator('.tool-figure[data-figure="Figure 1"]');
    await expect(figure.locator('img')).toHaveAttribute('src', `data:image/png;base64,${built.pngs['1']}`);
    await expect(figure.locator('figcaption')).toHaveText('Figure 1');
    // The result's text keeps the rest, with the picture's data shortened.
    await expect(card.locator('.tool-output')).toContainText('"label":"Figure 1"');
    await expect(card.locator('.tool-output')).not.toContainText(built.pngs['1']!);
    await card.scrollIntoViewIfNeeded();
    await page.screenshot({ path: `${shots}/chat-python-figure.png` });
  });

  test('with the index unreachable or off, the import fails with the reason', async ({ page, pageErrors }) => {
    const port = await closedPort();
    await openWithIndex(page, server, `http://127.0.0.1:${port}${INDEX_PATH}`);
    // Not in the bundled list either: the index's list could not be read.
    const unknown = await runPython(page, 'import zvdemo');
    expect(unknown.success).toBe(false);
    expect(unknown.error).toMatch(new RegExp(`No module named 'zvdemo'\\nPython 包 zvdemo 无法下载：无法连接 http://127\\.0\\.0\\.1:${port}（[^）]+）。$`));
    // In the bundled list: its file is asked of the same unreachable index.
    const listed = await runPython(page, 'import numpy');
    expect(listed.error).toMatch(new RegExp(`No module named 'numpy'\\nPython 包 numpy 无法下载：无法连接 http://127\\.0\\.0\\.1:${port}（[^）]+）。$`));
    pageErrors.ignore((e) => e.includes('ERR_CONNECTION_REFUSED'));
  });

  test('with the address empty nothing is downloaded', async ({ page }) => {
    await openWithIndex(page, server, '');
    const before = index.requests.length;
    const off = await runPython(page, 'import numpy');
    expect(off.error).toMatch(/No module named 'numpy'\nPython 包 numpy 无法下载：设置中的 Python 包地址为空，下载已关闭。$/);
    expect(index.requests.length).toBe(before);
  });
});

test.describe('the package index address', () => {
  test('is named in the page policy only when set, and refused unless http(s)', async () => {
    const policy = async () => (await fetch(`${server.base}/`)).headers.get('content-security-policy') ?? '';
    expect((await invokeOn(server, 'update_global_config', { req: { python_package_index_url: ` ${index.url} ` } })).ok).toBe(true);
    const origin = new URL(index.url).origin;
    expect(await policy()).toMatch(new RegExp(`connect-src [^;]* ${origin.replace(/\./g, '\\.')}(;|$)`));
    const config = await invokeOn<{ python_package_index_url: string }>(server, 'get_global_config');
    expect(config.data.python_package_index_url).toBe(index.url);

    expect((await invokeOn(server, 'update_global_config', { req: { python_package_index_url: '' } })).ok).toBe(true);
    expect(await policy()).not.toContain(origin);
    for (const bad of ['file:///srv/index/', 'javascript:alert(1)', "http://127.0.0.1:1/ 'unsafe-inline'", 'https://a;script-src *']) {
      const refused = await invokeOn(server, 'update_global_config', { req: { python_package_index_url: bad } });
      expect(refused.error, bad).toBe('Python 包地址必须是 http:// 或 https:// 开头的完整地址，留空表示不下载');
    }
  });
});
