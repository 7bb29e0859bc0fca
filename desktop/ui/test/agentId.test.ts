import { describe, expect, it, vi } from 'vitest';
import { getAgentId } from '../src/api/client';
import { removeBridge } from '../src/shell/fake';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('agent identity for x-agent-id', () => {
  it.each<[string, () => unknown, string | RegExp]>([
    ['a native identity', () => 'a3c1e0f2-5b7d-4c9e-8f10-2b3c4d5e6f70', 'a3c1e0f2-5b7d-4c9e-8f10-2b3c4d5e6f70'],
    ['a native identity of 16 characters', () => 'ABCDEFGH-1234567', 'ABCDEFGH-1234567'],
    ['a native text that is too short', () => 'short-id', UUID],
    ['a native text with other characters', () => 'agent id with spaces!!', UUID],
    ['a native text that is too long', () => 'a'.repeat(65), UUID],
    ['a native answer that is not text', () => 42, UUID],
    ['a failing command', () => {
      throw 'command get_agent_id not found';
    }, UUID],
  ])('%s', async (_name, answer, expected) => {
    fake.on('get_agent_id', answer);
    const id = await getAgentId();
    if (typeof expected === 'string') expect(id).toBe(expected);
    else {
      expect(id).toMatch(expected);
      expect(localStorage.getItem('desktop_agent_id')).toBe(id);
    }
  });

  it('without a bridge the page uses its own stored identity', async () => {
    removeBridge();
    localStorage.setItem('desktop_agent_id', 'stored-agent-0001');
    expect(await getAgentId()).toBe('stored-agent-0001');
  });

  it('replaces a stored identity that does not match the pattern', async () => {
    removeBridge();
    localStorage.setItem('desktop_agent_id', 'bad');
    const id = await getAgentId();
    expect(id).toMatch(UUID);
    expect(localStorage.getItem('desktop_agent_id')).toBe(id);
  });

  it('makes its own identity from the time and random digits where no UUID source exists', async () => {
    removeBridge();
    Object.defineProperty(crypto, 'randomUUID', { value: undefined, configurable: true });
    try {
      const id = await getAgentId();
      expect(id).toMatch(/^[0-9a-f]+-[0-9a-f]{8}-[0-9a-f]{12}$/);
    } finally {
      delete (crypto as { randomUUID?: unknown }).randomUUID;
    }
  });

  it('gives null when storage fails', async () => {
    removeBridge();
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    expect(await getAgentId()).toBeNull();
  });

  it('shares one look-up between concurrent callers and keeps the answer', async () => {
    const [a, b] = await Promise.all([getAgentId(), getAgentId()]);
    await getAgentId();
    expect(a).toBe(b);
    expect(fake.callsOf('get_agent_id')).toHaveLength(1);
  });
});
