import { beforeEach, describe, expect, it } from 'vitest';
import { readMetric, readStoredIceServers, storageKeys, writeMetric } from '../../store/settings';

beforeEach(() => localStorage.clear());

describe('units', () => {
  it.each([
    [null, true],
    ['1', true],
    ['yes', true],
    ['', true],
    ['0', false],
  ])('pins-metric %j reads as metric=%s', (stored, metric) => {
    if (stored !== null) localStorage.setItem('pins-metric', stored);
    expect(readMetric()).toBe(metric);
  });

  it('writes "1" and "0"', () => {
    writeMetric(false);
    expect(localStorage.getItem('pins-metric')).toBe('0');
    writeMetric(true);
    expect(localStorage.getItem('pins-metric')).toBe('1');
  });
});

describe('stored ICE servers', () => {
  const servers = [{ urls: ['turn:127.0.0.1:3478'], username: 'u', credential: 'p' }];

  it.each([
    ['absent', null, undefined],
    ['an empty array', '[]', undefined],
    ['not an array', '{"urls":["stun:127.0.0.1"]}', undefined],
    ['a non-empty array', JSON.stringify(servers), servers],
  ])('%s', (_, stored, expected) => {
    if (stored !== null) localStorage.setItem(storageKeys.iceServers, stored);
    expect(readStoredIceServers()).toEqual(expected);
  });

  it('throws on a value that is not JSON', () => {
    localStorage.setItem('pins-ice-servers', '[{urls:');
    expect(() => readStoredIceServers()).toThrow(SyntaxError);
  });
});
