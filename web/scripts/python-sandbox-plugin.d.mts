import type { Plugin } from 'vite';

export function pythonSandbox(options: {
  framePath: string;
  runtimePath: string;
  runtimeFiles: readonly string[];
}): Plugin;
