// What later pairing tests rely on: instances are isolated, and two of them open a WebRTC data
// channel over loopback host candidates alone (no STUN, no other interface).
import { afterAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { readLocal, startInstances, stopAll } from './harness';

afterAll(stopAll);

// The session description once every candidate is gathered (host candidates only: quick).
async function gathered(page: Page): Promise<string> {
  return page.evaluate(async () => {
    const pc = (window as unknown as { __pc: RTCPeerConnection }).__pc;
    if (pc.iceGatheringState !== 'complete') {
      await new Promise<void>((done) => {
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done());
        setTimeout(done, 2000);
      });
    }
    return JSON.stringify(pc.localDescription);
  });
}

describe('harness', () => {
  test('instances keep separate storage and pair over loopback', async () => {
    const [a, b] = await startInstances(2);
    const activeA = await readLocal(a!.page, 'activeSet');
    expect(activeA).toBeTruthy();
    expect(await readLocal(b!.page, 'activeSet')).not.toBe(activeA);
    expect(await a!.page.evaluate(async () => (await navigator.permissions.query({ name: 'camera' as PermissionName })).state)).toBe(
      'granted',
    );

    await a!.page.evaluate(async () => {
      const w = window as unknown as { __pc: RTCPeerConnection; __got: Promise<string> };
      const pc = new RTCPeerConnection({ iceServers: [] });
      w.__pc = pc;
      w.__got = new Promise((done) => {
        const channel = pc.createDataChannel('probe');
        channel.onmessage = (e) => done(String(e.data));
        channel.onopen = () => channel.send('from A');
      });
      await pc.setLocalDescription(await pc.createOffer());
    });
    const offer = await gathered(a!.page);
    expect(offer).toMatch(/candidate:.* 127\.0\.0\.1 \d+ typ host/);

    await b!.page.evaluate(async (sdp) => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      (window as unknown as { __pc: RTCPeerConnection }).__pc = pc;
      pc.ondatachannel = ({ channel }) => {
        channel.onmessage = () => channel.send('from B');
      };
      await pc.setRemoteDescription(JSON.parse(sdp) as RTCSessionDescriptionInit);
      await pc.setLocalDescription(await pc.createAnswer());
    }, offer);
    const answer = await gathered(b!.page);

    const received = await a!.page.evaluate(async (sdp) => {
      const w = window as unknown as { __pc: RTCPeerConnection; __got: Promise<string> };
      await w.__pc.setRemoteDescription(JSON.parse(sdp) as RTCSessionDescriptionInit);
      return w.__got;
    }, answer);
    expect(received).toBe('from B');
  });
});
