import { describe, expect, it } from 'vitest';
import type { RemoteBindingView } from '../../../lib/types/relay';
import { botModeOffer, DEFAULT_URLS, isBound, ROLE_BOT_START, senderList, stepRoleBot, type RoleBotState } from './roleBotStore';

function binding(over: Partial<RemoteBindingView> = {}): RemoteBindingView {
  return {
    character_id: 'r1', platform: 'feishu', relay_mode: 'chat', app_id: 'cli_1', has_app_secret: true,
    open_base_url: 'https://open.example', bot_id: '', has_bot_token: false, wechat_base_url: 'https://wx.example',
    wechat_user_id: '', workspace_dir: '/w', custom_workspace_dir: null, configured: true, updated_at: null,
    last_connected_at: null, allowed_senders: ['a', 'b'], other_senders: 'ignore', remote_agent: false, tool_policy: 'read_only',
    ...over,
  };
}

describe('the bot card’s steps', () => {
  it('fills the form from the binding, the secret always empty', () => {
    const s = stepRoleBot(ROLE_BOT_START, { kind: 'binding', binding: binding() });
    expect(s.form).toEqual({
      platform: 'feishu', appId: 'cli_1', secret: '', baseUrl: 'https://open.example', senders: 'a\nb', others: 'ignore', policy: 'read_only', workspace: '',
    });
    expect(stepRoleBot(ROLE_BOT_START, { kind: 'binding', binding: binding({ platform: 'wechat' }) }).form.baseUrl).toBe('https://wx.example');
    expect(stepRoleBot(ROLE_BOT_START, { kind: 'binding', binding: binding({ platform: 'other' }) }).form.platform).toBe('');
  });

  it('gives another platform its own address: the bound one’s, else the default', () => {
    const s = stepRoleBot(ROLE_BOT_START, { kind: 'binding', binding: binding() });
    expect(stepRoleBot(s, { kind: 'platform', platform: 'dingtalk' }).form.baseUrl).toBe(DEFAULT_URLS.dingtalk);
    expect(stepRoleBot(s, { kind: 'platform', platform: 'feishu' }).form.baseUrl).toBe('https://open.example');
    expect(stepRoleBot(s, { kind: 'platform', platform: 'wechat' }).form.baseUrl).toBe('https://wx.example');
    expect(stepRoleBot(s, { kind: 'platform', platform: '' }).form.baseUrl).toBe('');
  });

  it('keeps a refusal beside its control until the platform or the form changes', () => {
    let s: RoleBotState = stepRoleBot(ROLE_BOT_START, { kind: 'busy' });
    s = stepRoleBot(s, { kind: 'failed', at: 'connect', text: '请求飞书 WebSocket 接入地址失败' });
    expect(s.error).toEqual({ at: 'connect', text: '请求飞书 WebSocket 接入地址失败' });
    expect(s.busy).toBe(false);
    expect(stepRoleBot(s, { kind: 'status', status: { running: false } as never }).error).not.toBeNull();
    expect(stepRoleBot(s, { kind: 'platform', platform: 'dingtalk' }).error).toBeNull();
    expect(stepRoleBot(s, { kind: 'edit', change: { appId: 'x' } }).error).toBeNull();
    expect(stepRoleBot(s, { kind: 'busy' }).error).toBeNull();
    // A QR code from before another platform is dropped with it.
    const withQr = stepRoleBot(s, { kind: 'qr', qr: { image: 'i', ticket: 't', baseUrl: 'u' } });
    expect(stepRoleBot(withQr, { kind: 'platform', platform: 'feishu' }).qr).toBeNull();
  });

  it('offers removing only a bound bot, and lists the senders one per line', () => {
    expect(isBound(null)).toBe(false);
    expect(isBound(binding({ platform: '' }))).toBe(false);
    expect(isBound(binding())).toBe(true);
    expect(senderList({ ...ROLE_BOT_START.form, senders: ' a \n\n b\n' })).toEqual(['a', 'b']);
  });
});

describe('what the bot card offers for its mode', () => {
  const status = (reason: string | null) => ({ relay_mode: 'chat', relay_mode_reason: reason }) as never;
  it('holds the agent switch off with its reason when a setting elsewhere forbids tools, and offers the tool policy only while tools may run', () => {
    const cases: [boolean, string | null, { blockedBy: string | null; toolPolicy: boolean }][] = [
      [true, null, { blockedBy: null, toolPolicy: true }],
      [false, '该机器人未开启远程 agent 模式，已使用 chat 模式。', { blockedBy: null, toolPolicy: false }],
      [true, '当前审批策略不是 auto_all，远程链路无法等待人工审批，已自动切回 chat 模式。', { blockedBy: '当前审批策略不是 auto_all，远程链路无法等待人工审批，已自动切回 chat 模式。', toolPolicy: false }],
      [true, '当前 General 路由使用 OpenAI Response 协议，不支持 agent 工具循环，已自动切回 chat 模式。', { blockedBy: '当前 General 路由使用 OpenAI Response 协议，不支持 agent 工具循环，已自动切回 chat 模式。', toolPolicy: false }],
    ];
    for (const [agent, reason, offer] of cases) expect(botModeOffer(binding({ remote_agent: agent }), status(reason))).toEqual(offer);
    expect(botModeOffer(null, null)).toEqual({ blockedBy: null, toolPolicy: false });
  });
});
