import { describe, expect, it } from 'vitest';
import { readStreamEvent, STREAM_EVENTS } from './streamEvents';

const R = 'chat-1-aaaaaaaa';
// A whole payload of every event the core sends, as it sends it.
const WHOLE = {
  request_id: R,
  chunk: 'a',
  error: 'e',
  call_id: 'c1',
  name: 'read_file',
  arguments: '{}',
  requires_approval: false,
  success: true,
  output: 'o',
  reason: 'timeout',
  timeout_secs: 30,
  todos: [],
  clarification_type: 'suggestion',
  question: 'q',
  pet_name: 'p',
  tool_call_id: 's1',
  tool_name: 'web_search',
  tool_arguments: '{}',
  full_thinking: 't',
};

describe('readStreamEvent', () => {
  it('reads every event a turn subscribes to', () => {
    for (const name of STREAM_EVENTS) expect(readStreamEvent({ name, payload: WHOLE })?.name).toBe(name);
  });

  it.each([
    ['an unknown name', 'chat-stream-token-usage', WHOLE],
    ['no payload', 'chat-stream-done', null],
    ['a list for a payload', 'chat-stream-done', [R]],
    ['no request id', 'chat-stream-done', { chunk: 'a' }],
    ['a request id that is no text', 'chat-stream-done', { request_id: 7 }],
    ['an empty call id', 'chat-stream-tool-result', { ...WHOLE, call_id: '' }],
    ['a pet step without its id', 'chat-stream-pet-tool-result', { ...WHOLE, tool_call_id: undefined }],
  ])('drops %s', (_case, name, payload) => {
    expect(readStreamEvent({ name, payload })).toBeNull();
  });

  it('gives absent optional keys the value their absence means', () => {
    expect(readStreamEvent({ name: 'chat-stream-tool-rejected', payload: { request_id: R, call_id: 'c', timeout_secs: 'x' } })?.payload).toEqual({
      request_id: R,
      call_id: 'c',
      reason: 'user_rejected',
      timeout_secs: null,
    });
    expect(readStreamEvent({ name: 'chat-stream-error', payload: { request_id: R } })?.payload).toEqual({ request_id: R, error: '' });
    // The real places of a call's paths: texts only; none without the key.
    const call = { request_id: R, call_id: 'c', name: 'write_file', arguments: '{}', requires_approval: true };
    expect(readStreamEvent({ name: 'chat-stream-tool-call', payload: { ...call, real_paths: ['/a', 3, null] } })?.payload).toMatchObject({ real_paths: ['/a'] });
    expect(readStreamEvent({ name: 'chat-stream-tool-call', payload: call })?.payload).toMatchObject({ real_paths: null });
    expect(readStreamEvent({ name: 'chat-stream-error', payload: { request_id: R, error: 'e', error_kind: 'disk_full' } })?.payload).toEqual({
      request_id: R,
      error: 'e',
      error_kind: 'disk_full',
    });
    expect(
      readStreamEvent({ name: 'chat-stream-todos-update', payload: { request_id: R, todos: [{ id: 3, content: '读' }, null, 'x'] } })?.payload,
    ).toEqual({ request_id: R, todos: [{ id: '3', content: '读', status: 'pending' }] });
  });
});
