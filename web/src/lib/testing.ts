// Support for the page tests only (never imported by the page): a stored configuration as the core
// sends it, and a stand-in for the desktop bridge that answers from the test's own table.
import { DEFAULT_THINKING } from './config/globalConfig';
import { DEFAULT_MEMORY_STRATEGY } from './config/memory';
import { normalizeNetworkProxy } from './config/network';
import { startTransport } from './invoke';
import type { GlobalConfigView } from './types/settings';

/** The core's view of a fresh configuration, with the fields a test cares about replaced. */
export function globalConfigView(overrides: Partial<GlobalConfigView> = {}): GlobalConfigView {
  return {
    approval_mode: 'auto_read',
    approval_timeout_secs: 60,
    default_allowed_commands: ['ls'],
    auto_allow_all_commands: false,
    log_level: 'info',
    max_steps: 300,
    log_retention_days: 7,
    max_context_tokens: 0,
    max_output_tokens: 8000,
    custom_prompt_file: null,
    max_concurrent_subagents: null,
    persona_preset: 'office_partner',
    persona_prompt: null,
    pet_agents: [],
    memory_strategy: { ...DEFAULT_MEMORY_STRATEGY },
    network_proxy: normalizeNetworkProxy(null),
    web_search_enabled: true,
    tavily_api_key: '****',
    jina_api_key: '',
    summarization_enabled: true,
    summarization_max_messages: 40,
    summarization_keep_recent: 10,
    sandbox_enabled: true,
    sandbox_timeout_secs: 30,
    python_package_index_url: 'https://cdn.jsdelivr.net/pyodide/v0.27.5/full/',
    sandbox_allowed_env_vars: [],
    debug_trace_enabled: false,
    thinking: { ...DEFAULT_THINKING },
    ...overrides,
  };
}

/**
 * Puts a desktop bridge in place whose replies come from answer (a command it does not know
 * throws, as the shell's "Command … not found" does) and starts the page's transport on it.
 */
export function installBridge(answer: (cmd: string, args: Record<string, unknown>) => unknown): void {
  window.webkit = {
    messageHandlers: {
      zelvik: {
        async postMessage(message: unknown) {
          const { cmd, args } = message as { cmd: string; args: Record<string, unknown> };
          return answer(cmd, args);
        },
      },
    },
  };
  startTransport(window);
}

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/**
 * A bridge answering from a table of replies by command name (read at each call, so a test may
 * swap or add replies), each call recorded in calls; a command not in the table is unknown.
 */
export function installReplyTable(calls: RecordedCall[], replies: () => Record<string, (args: Record<string, unknown>) => unknown>): void {
  installBridge((cmd, args) => {
    calls.push({ cmd, args });
    const reply = replies()[cmd];
    if (!reply) throw new Error(`Command ${cmd} not found`);
    return reply(args);
  });
}

export function removeBridge(): void {
  delete window.webkit;
}
