import { describe, expect, it } from 'vitest';
import {
  APPROVAL_EXPIRED_WORDS,
  classifyConfigError,
  CONFIG_READ_WORDS,
  INPUT_REFUSAL_TEXTS,
  isApprovalExpired,
  isInputRefusal,
  MODEL_FAILURE_LEAD,
  NO_GENERAL_MODEL_WORDS,
} from './coreErrors';
import { ANSWER_TOO_LONG } from './failure';
import testFilesJson from '../../../../cmake/test_files.json?raw';

// The program's own C++ sources, read as text. The tests' own files are left out as the build and
// the layer check tell them (cmake/test_files.json): tests and test programs, test helpers (by
// name, or by what they include), the test library and the modules of test runs. What they say is
// not what the program answers.
const files = import.meta.glob<string>(['../../../../src/**/*.{cpp,hpp,h,inc}', '!../../../../src/**/*_test.cpp'], {
  query: '?raw',
  import: 'default',
  eager: true,
});
const testFiles = JSON.parse(testFilesJson) as Record<'test_library' | 'test_source' | 'test_helper' | 'test_include', string> & {
  test_run_modules: string[];
};
const testFolders = [testFiles.test_library, ...testFiles.test_run_modules].map((folder) => `${folder}/`);
const testName = [testFiles.test_source, testFiles.test_helper].map((pattern) => new RegExp(pattern));
const testInclude = new RegExp(testFiles.test_include, 'm');
const programFiles = Object.entries(files).filter(([path, source]) => {
  const rel = path.replace(/^(\.\.\/)+src\//, '');
  return !testFolders.some((f) => rel.startsWith(f)) && !testName.some((p) => p.test(rel)) && !testInclude.test(source);
});

/** The string literals of a C++ source (comments left out, adjacent literals joined). */
function cppLiterals(source: string): string[] {
  const out: string[] = [];
  let joined: string | null = null;
  let i = 0;
  const flush = () => {
    if (joined !== null) out.push(joined);
    joined = null;
  };
  while (i < source.length) {
    const c = source[i]!;
    if (source.startsWith('//', i)) {
      i = source.indexOf('\n', i);
      if (i < 0) break;
    } else if (source.startsWith('/*', i)) {
      const end = source.indexOf('*/', i + 2);
      i = end < 0 ? source.length : end + 2;
    } else if (c === "'") {
      // A character literal ('"' among them).
      i += 1;
      while (i < source.length && source[i] !== "'") i += source[i] === '\\' ? 2 : 1;
      i += 1;
      flush();
    } else if (c === 'R' && source[i + 1] === '"' && !/\w/.test(source[i - 1] ?? '')) {
      const open = source.indexOf('(', i + 2);
      const delimiter = source.slice(i + 2, open);
      const close = source.indexOf(`)${delimiter}"`, open + 1);
      joined = (joined ?? '') + source.slice(open + 1, close);
      i = close + delimiter.length + 2;
    } else if (c === '"') {
      let text = '';
      i += 1;
      while (i < source.length && source[i] !== '"') {
        if (source[i] === '\\') {
          text += source[i + 1] === 'n' ? '\n' : (source[i + 1] ?? '');
          i += 2;
        } else text += source[i++];
      }
      i += 1;
      joined = (joined ?? '') + text;
    } else {
      if (!/\s/.test(c)) flush();
      i += 1;
    }
  }
  flush();
  return out;
}

const coreTexts = programFiles.flatMap(([path, source]) => cppLiterals(source).map((text) => ({ path, text })));
const whereSaid = (fragment: string) => coreTexts.filter((t) => t.text.includes(fragment)).map((t) => t.path);

describe('reading C++ string literals', () => {
  it('joins adjacent literals, keeps escapes and raw strings, and skips comments and characters', () => {
    const source = [
      '// "a comment"',
      'auto a = core::fail("该工具调用" "不在待审批列表中");',
      "char q = '\"'; /* \"not this\" */",
      'auto b = fmt::format("读取 \\"{}\\" 失败", x);',
      'auto c = R"JS(const s = "in js";)JS";',
    ].join('\n');
    expect(cppLiterals(source)).toEqual(['该工具调用不在待审批列表中', '读取 "{}" 失败', 'const s = "in js";']);
  });

  it('finds the program’s sources and only those', () => {
    const names = programFiles.map(([path]) => path.replace(/^(\.\.\/)+src\//, ''));
    expect(names.length).toBeGreaterThan(200);
    expect(names.filter((n) => /_test\.cpp$|^testing\/|_fake\.hpp$|test_support/.test(n))).toEqual([]);
  });
});

describe('the core’s error texts the chat screen reads', () => {
  // Each text the core answers with, in its fixed part (a placeholder's text follows it), and
  // what the page must read from it.
  it.each([
    ['an approval of a call that no longer waits', '该工具调用不在待审批列表中，可能已过期', 'expired'],
    ['no usable general model', '未配置模型，请先在设置中选择模型', 'no-model'],
    ['the tier bindings or the providers unreadable for the settings', '加载活动配置失败', 'config-read'],
    ['the model settings unreadable for a turn', '读取模型配置失败', 'config-read'],
    ['no route although the binding is usable', '读取模型配置失败：无法解析可用模型路由', 'config-read'],
  ] as const)('%s: the core still says "%s", and the page reads %s', (_, text, meaning) => {
    expect(whereSaid(text), `no program source says "${text}"`).not.toEqual([]);
    const read = isApprovalExpired(text) ? 'expired' : classifyConfigError(text);
    expect(read).toBe(meaning);
  });

  // The page's own words, each in some text of the core; `general` and `expired` are catch-alls
  // for words of other programs' errors (a provider's, a platform's) and need not be the core's.
  it.each([...APPROVAL_EXPIRED_WORDS, ...NO_GENERAL_MODEL_WORDS, ...CONFIG_READ_WORDS].filter((w) => !/^[a-z]+$/.test(w)))(
    'the page’s word "%s" is in a text of the core',
    (word) => {
      expect(whereSaid(word), `no program source says "${word}"`).not.toEqual([]);
    },
  );

  it.each(INPUT_REFUSAL_TEXTS)('the core refuses a message with "%s", which the page gives back to the draft', (text) => {
    expect(whereSaid(text), `no program source says "${text}"`).not.toEqual([]);
    expect(isInputRefusal(`${text}，后面的话`)).toBe(true);
  });

  it('the core ends a failed turn\'s reply with the lead the chat cuts its kept text at', () => {
    expect(whereSaid(MODEL_FAILURE_LEAD), `no program source says "${MODEL_FAILURE_LEAD}"`).not.toEqual([]);
  });

  it('the core stops an answer at its bound with the line the chat names in a sentence of its own', () => {
    const said = coreTexts.filter((t) => ANSWER_TOO_LONG.test(t.text.replace('{}', '16')));
    expect(said.map((t) => t.path), 'no program source says "回答超过 {} MB，已停止接收"').not.toEqual([]);
  });

  it('reads nothing into other texts, and `expired` in any case', () => {
    // A refusal's words inside another text (a model's error quoting them) are no refusal.
    expect(isInputRefusal('Fake API 返回错误 (400): 输入内容过长，请控制在 20000 字以内')).toBe(false);
    expect(classifyConfigError('网络错误')).toBeNull();
    expect(isApprovalExpired('拒绝失败')).toBe(false);
    expect(isApprovalExpired('approval Expired')).toBe(true);
    // The missing model wins where a text holds both signs.
    expect(classifyConfigError('读取模型配置失败: 未配置模型')).toBe('no-model');
  });
});
