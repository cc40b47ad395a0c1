// The role's bot card outside React: the binding as read, the form as edited, the relay's status,
// the WeChat code and the last refusal with the control it came from. Every change goes through
// stepRoleBot; the calls to the core live in the functions below it and dispatch what they learned.

import QRCode from 'qrcode';
import {
  getRemoteBinding,
  getRemoteRelayStatus,
  onboardRemoteForCharacter,
  removeRemoteBinding,
  saveRemoteBinding,
  setRemoteWorkspaceDir,
  startRemoteRelay,
  stopRemoteRelay,
  wechatConfirmLoginForCharacter,
  wechatQrcodeForCharacter,
} from '../../../lib/commands/relay';
import type { OtherSenders, RelayPlatform, RemoteBindingView, RemoteRelayStatus, ToolPolicy } from '../../../lib/types/relay';
import { RELAY_PLATFORMS } from '../../../lib/types/relay';
import { createStore, type Store } from '../../../lib/store';
import { relayReasonKey } from './relayBits';

export const DEFAULT_URLS: Record<RelayPlatform, string> = {
  feishu: 'https://open.feishu.cn',
  dingtalk: 'https://api.dingtalk.com',
  wechat: 'https://ilinkai.weixin.qq.com',
};

export interface BotForm {
  platform: RelayPlatform | '';
  appId: string;
  secret: string;
  baseUrl: string;
  senders: string;
  others: OtherSenders;
  policy: ToolPolicy;
  workspace: string;
}

/** The control a refusal is shown beside. */
export type BotControl = 'load' | 'connect' | 'agent' | 'save';

export interface RoleBotState {
  binding: RemoteBindingView | null;
  status: RemoteRelayStatus | null;
  form: BotForm;
  qr: { image: string; ticket: string; baseUrl: string } | null;
  error: { text: string; at: BotControl } | null;
  busy: boolean;
}

export type RoleBotAction =
  | { kind: 'binding'; binding: RemoteBindingView }
  | { kind: 'status'; status: RemoteRelayStatus }
  | { kind: 'edit'; change: Partial<Omit<BotForm, 'platform'>> }
  | { kind: 'platform'; platform: RelayPlatform | '' }
  | { kind: 'qr'; qr: RoleBotState['qr'] }
  | { kind: 'busy' }
  | { kind: 'done' }
  | { kind: 'failed'; at: BotControl; text: string };

const EMPTY_FORM: BotForm = { platform: '', appId: '', secret: '', baseUrl: '', senders: '', others: 'ignore', policy: 'read_only', workspace: '' };

export const ROLE_BOT_START: RoleBotState = { binding: null, status: null, form: EMPTY_FORM, qr: null, error: null, busy: false };

function platformOf(word: string): RelayPlatform | '' {
  return (RELAY_PLATFORMS as readonly string[]).includes(word) ? (word as RelayPlatform) : '';
}

function formOf(b: RemoteBindingView): BotForm {
  const platform = platformOf(b.platform);
  return {
    platform,
    appId: b.app_id,
    secret: '',
    baseUrl: platform === 'wechat' ? b.wechat_base_url : b.open_base_url || (platform ? DEFAULT_URLS[platform] : ''),
    senders: b.allowed_senders.join('\n'),
    others: b.other_senders,
    policy: b.tool_policy,
    workspace: b.custom_workspace_dir ?? '',
  };
}

/** Whether the role has a bot bound that can be removed. */
export function isBound(b: RemoteBindingView | null): boolean {
  return b !== null && platformOf(b.platform) !== '';
}

export function stepRoleBot(s: RoleBotState, a: RoleBotAction): RoleBotState {
  switch (a.kind) {
    case 'binding':
      return { ...s, binding: a.binding, form: formOf(a.binding) };
    case 'status':
      return { ...s, status: a.status };
    case 'edit':
      // A change to the form clears a refusal of what was there before.
      return { ...s, form: { ...s.form, ...a.change }, error: null };
    case 'platform': {
      // Another platform brings its own address: the binding's when it is bound to it, else the default.
      const p = a.platform;
      const b = s.binding;
      const baseUrl = p === 'wechat' ? b?.wechat_base_url || DEFAULT_URLS.wechat : p ? (b?.platform === p && b.open_base_url) || DEFAULT_URLS[p] : '';
      return { ...s, form: { ...s.form, platform: p, baseUrl }, qr: null, error: null };
    }
    case 'qr':
      return { ...s, qr: a.qr };
    case 'busy':
      return { ...s, busy: true, error: null };
    case 'done':
      return s.busy ? { ...s, busy: false } : s;
    case 'failed':
      return { ...s, busy: false, error: { text: a.text, at: a.at } };
  }
}

export function senderList(form: BotForm): string[] {
  return form.senders
    .split('\n')
    .map((x) => x.trim())
    .filter((x) => x !== '');
}

type Reply<T> = Promise<{ ok: boolean; data: T | null; error: string | null }>;

/** The card's store and its work for one role. */
export class RoleBotCard {
  readonly store: Store<RoleBotState, RoleBotAction>;
  private live = true;

  constructor(readonly roleId: string) {
    this.store = createStore(ROLE_BOT_START, stepRoleBot);
  }

  private get state() {
    return this.store.get();
  }
  private dispatch = (a: RoleBotAction) => {
    if (this.live) this.store.dispatch(a);
  };

  close() {
    this.live = false;
  }

  async load() {
    const r = await getRemoteBinding(this.roleId);
    if (r.ok && r.data) this.dispatch({ kind: 'binding', binding: r.data });
    else this.dispatch({ kind: 'failed', at: 'load', text: r.error ?? '' });
    await this.refreshStatus();
  }

  async refreshStatus() {
    const s = await getRemoteRelayStatus(this.roleId);
    if (s.ok && s.data) this.dispatch({ kind: 'status', status: s.data });
  }

  /** Runs one call; its refusal goes beside `at`. Resolves to the reply's data, or to undefined when refused. */
  private async run<T>(at: BotControl, work: Reply<T>): Promise<T | null | undefined> {
    this.dispatch({ kind: 'busy' });
    const r = await work;
    if (!r.ok) {
      this.dispatch({ kind: 'failed', at, text: r.error ?? '' });
      return undefined;
    }
    this.dispatch({ kind: 'done' });
    return r.data;
  }

  private async reread() {
    const r = await getRemoteBinding(this.roleId);
    if (r.ok && r.data) this.dispatch({ kind: 'binding', binding: r.data });
  }

  async save(): Promise<boolean> {
    const { form } = this.state;
    const b = await this.run(
      'save',
      saveRemoteBinding({
        character_id: this.roleId,
        platform: form.platform,
        allowed_senders: senderList(form),
        other_senders: form.others,
        tool_policy: form.policy,
        ...(form.platform ? { open_base_url: form.baseUrl.trim() || undefined } : {}),
      }),
    );
    if (b) this.dispatch({ kind: 'binding', binding: b });
    return b !== undefined;
  }

  async setAgent(on: boolean) {
    const b = await this.run('agent', saveRemoteBinding({ character_id: this.roleId, platform: this.state.form.platform, remote_agent: on }));
    if (b) this.dispatch({ kind: 'binding', binding: b });
  }

  async onboard(): Promise<string | null> {
    const { form } = this.state;
    if (form.platform !== 'feishu' && form.platform !== 'dingtalk') return null;
    const res = await this.run(
      'connect',
      onboardRemoteForCharacter({
        character_id: this.roleId,
        platform: form.platform,
        app_id: form.appId.trim(),
        ...(form.secret.trim() ? { app_secret: form.secret } : {}),
        ...(form.baseUrl.trim() ? { open_base_url: form.baseUrl.trim() } : {}),
        relay_mode: 'agent',
      }),
    );
    if (!res) return null;
    await this.reread();
    return res.message;
  }

  // The code is asked from the address in the field (the binding's, unless edited); the confirm
  // goes to the address the code came from.
  async qrStart() {
    const res = await this.run('connect', wechatQrcodeForCharacter(this.roleId, this.state.form.baseUrl.trim()));
    if (!res) return;
    const image = await QRCode.toDataURL(res.qrcode_url, { width: 220, margin: 1 });
    this.dispatch({ kind: 'qr', qr: { image, ticket: res.qrcode_ticket, baseUrl: res.base_url } });
  }

  async qrConfirm(): Promise<string | null> {
    const { qr } = this.state;
    if (!qr) return null;
    const res = await this.run('connect', wechatConfirmLoginForCharacter(this.roleId, qr.ticket, qr.baseUrl));
    if (!res) return null;
    this.dispatch({ kind: 'qr', qr: null });
    await this.reread();
    return res.message;
  }

  async saveWorkspace() {
    const b = await this.run('save', setRemoteWorkspaceDir(this.roleId, this.state.form.workspace.trim()));
    if (b) this.dispatch({ kind: 'binding', binding: b });
  }

  async startOrStop() {
    const running = this.state.status?.running === true;
    const s = await this.run('save', running ? stopRemoteRelay(this.roleId) : startRemoteRelay(this.roleId, 'agent'));
    if (s) this.dispatch({ kind: 'status', status: s });
  }

  async remove() {
    const done = await this.run('save', removeRemoteBinding(this.roleId));
    if (done !== undefined) await this.reread();
  }
}

/**
 * What the card offers for the bot's mode. A setting elsewhere (the approval mode, a general
 * model on the Responses protocol) can hold every remote message in conversation mode: then the
 * agent switch cannot be turned on and says why beside it. The tool policy only matters while
 * remote messages may use tools, so it is offered only then.
 */
export function botModeOffer(binding: RemoteBindingView | null, status: RemoteRelayStatus | null) {
  const key = status?.relay_mode_reason ? relayReasonKey(status.relay_mode_reason) : null;
  const blocked = key === 'relay.reason.approval' || key === 'relay.reason.responses';
  return {
    /** The switch is held off, with this reason beside it (not in the status line too). */
    blockedBy: blocked ? status!.relay_mode_reason : null,
    toolPolicy: !blocked && binding?.remote_agent === true,
  };
}
