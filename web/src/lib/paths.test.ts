import { describe, expect, it } from 'vitest';
import { folderOf } from './paths';

describe('folder of a listed path', () => {
  it.each([
    ['/home/a/.zelvik', '/home/a/.zelvik'],
    ['/home/a/.zelvik/settings/', '/home/a/.zelvik/settings'],
    ['/home/a/.zelvik/settings/config.toml', '/home/a/.zelvik/settings'],
    ['/home/a/.zelvik/settings/remote_chat.toml', '/home/a/.zelvik/settings'],
    ['/home/a/.zelvik/stat', '/home/a/.zelvik/stat'],
    ['C:\\Users\\a\\.zelvik\\config.toml', 'C:\\Users\\a\\.zelvik'],
    ['/', '/'],
  ])('%s opens %s', (path, folder) => {
    expect(folderOf(path)).toBe(folder);
  });
});
