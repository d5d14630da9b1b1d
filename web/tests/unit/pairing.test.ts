// Pairing by hand: invite-link codes, the host's answer step, the join step, the dialogs' ways out
// and the cross-tab completion, with the connection manager and the sync protocol mocked.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const { applyAnswer, answerOffer, openOffer, onPeerHandshake, scanner } = vi.hoisted(() => ({
  applyAnswer: vi.fn<(connId: string, text: string) => Promise<void>>(),
  answerOffer: vi.fn<(text: string, userId: string, name: string) => Promise<{ connId: string; setId?: string; code: string; compact: string }>>(),
  openOffer: vi.fn(),
  onPeerHandshake: vi.fn<(name: string | undefined, connId: string) => void>(),
  // The camera scanner's two callbacks and its stop, as the scan dialog last started it.
  scanner: {
    start: vi.fn(),
    stop: vi.fn(),
    onResult: (_text: string): void => undefined,
    onError: (_error: unknown): void => undefined,
  },
}));

vi.mock('../../net/connections', () => ({
  applyAnswer,
  answerOffer,
  openOffer,
  // The JSON form only: enough to read the id an answer carries.
  parseConnectionCode: (text: string) => JSON.parse(text) as unknown,
}));
vi.mock('../../net/sync', () => ({ onPeerHandshake }));
vi.mock('../../net/pairing/qr_scanner', () => ({
  startQrScanner: (onResult: (text: string) => void, onError: (error: unknown) => void) => {
    scanner.start();
    scanner.onResult = onResult;
    scanner.onError = onError;
    return { video: document.createElement('video'), stop: scanner.stop };
  },
}));
// The real crypto core.
vi.mock('../../shared/core', () => import('./real_core'));

import { completeFromOtherTab, openCrossTabChannel } from '../../net/pairing/cross_tab';
import { completeWithAnswer, peerNameFromAnswer, type HostDialogCallbacks } from '../../net/pairing/host';
import { codeFromJoinText, decodeBase64Url, encodeBase64Url, inviteLink } from '../../net/pairing/invite_link';
import { answerInviteLink, joinWith } from '../../net/pairing/join';
import { showPasteDialog, showScanDialog } from '../../net/pairing/pairing_dialogs';
import { fillQrBox, qrImageFor, QR_TOO_LARGE } from '../../net/pairing/qr_box';
import { state } from '../../shared/state';

const alertSpy = vi.fn();
const confirmSpy = vi.fn<(message: string) => boolean>();
const COMPACT_OFFER = 'o|1|dj0wDQpvPS0gNDYxMjcgMiBJTiBJUDQgMTI3LjAuMC4xDQo=';
const JSON_OFFER = JSON.stringify({ type: 'offer', connId: '1', sdp: 'dj0w', user_id: 'u-host', display_name: 'Host', set_id: 'set-h' });

const $ = <T extends HTMLElement = HTMLElement>(selector: string): T | null => document.querySelector<T>(selector);
const click = (selector: string): void => $(selector)!.click();
const flush = (): Promise<void> => new Promise((done) => setTimeout(done, 0));

beforeEach(() => {
  document.body.innerHTML = '';
  vi.stubGlobal('alert', alertSpy);
  vi.stubGlobal('confirm', confirmSpy);
  alertSpy.mockReset();
  confirmSpy.mockReset().mockReturnValue(false);
  applyAnswer.mockReset().mockResolvedValue(undefined);
  answerOffer.mockReset();
  onPeerHandshake.mockReset();
  scanner.start.mockReset();
  scanner.stop.mockReset();
  state.pendingConnId = undefined;
  state.user.id = 'u-me';
  state.displayName = 'Me';
  window._renderUI = vi.fn();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('base64url', () => {
  it.each([
    ['compact code', COMPACT_OFFER],
    ['no padding needed', 'abc'],
    ['two "=" dropped', 'abcd'],
    ['one "=" dropped', 'abcde'],
    ['text whose base64 holds "+" and "/"', '???>>>'],
    ['empty', ''],
    ['non-Latin text', 'Łódź 🗺'],
  ])('round trips: %s', (_case, text) => {
    const encoded = encodeBase64Url(text);
    expect(encoded).toMatch(/^[A-Za-z0-9_-]*$/);
    expect(decodeBase64Url(encoded)).toBe(text);
  });

  it.each([
    ['a character outside the alphabet', 'abc!'],
    ['a length no padding can fix', 'abcde'],
    ['blanks inside', 'ab cd'],
    ['padding in the middle', 'ab=cd'],
    ['bytes that are not UTF-8', '_w'],
  ])('rejects %s', (_case, text) => {
    expect(() => decodeBase64Url(text)).toThrow();
  });

  it('builds the link on this page address', () => {
    const link = inviteLink(COMPACT_OFFER, { origin: 'http://127.0.0.1:5173', pathname: '/app/' });
    expect(link).toBe(`http://127.0.0.1:5173/app/#join=${encodeBase64Url(COMPACT_OFFER)}`);
  });
});

describe('join text to code', () => {
  const link = `http://127.0.0.1/#join=${encodeBase64Url(COMPACT_OFFER)}`;
  it.each([
    ['a link', link, COMPACT_OFFER],
    ['a link with more parameters after "&"', `${link}&relay=x`, COMPACT_OFFER],
    ['the bare compact code', COMPACT_OFFER, COMPACT_OFFER],
    ['a JSON code', JSON_OFFER, JSON_OFFER],
    ['a link whose code is not base64url', 'http://127.0.0.1/#join=not*base64', 'http://127.0.0.1/#join=not*base64'],
  ])('%s', (_case, text, code) => {
    expect(codeFromJoinText(text)).toBe(code);
  });
});

describe('QR box', () => {
  it.each([
    ['a short code keeps its own size', 'o|1|abc', '147'],
    ['a large symbol is scaled down to 200 px', 'x'.repeat(250), '200'],
  ])('%s', (_case, text, width) => {
    const box = document.createElement('div');
    fillQrBox(box, qrImageFor(text));
    const svg = box.querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe(width);
    expect(svg.getAttribute('height')).toBe(width);
    expect(box.innerHTML).not.toContain('<?xml');
  });

  it('shows the red notice when the text does not fit into a QR code', () => {
    const box = document.createElement('div');
    fillQrBox(box, qrImageFor('x'.repeat(3000)));
    expect(box.querySelector('svg')).toBeNull();
    expect(box.querySelector('.qr-too-large')?.textContent).toBe(QR_TOO_LARGE);
  });
});

describe('answer step', () => {
  it.each([
    ['a compact answer', 'a|1|c2Rw', 'Peer'],
    ['a JSON answer with a name', JSON.stringify({ type: 'answer', connId: '1', sdp: 'x', display_name: 'Ann' }), 'Ann'],
    ['a JSON answer without a name', JSON.stringify({ type: 'answer', connId: '1', sdp: 'x' }), 'Peer'],
    ['a JSON answer whose name is not text', JSON.stringify({ display_name: 7 }), 'Peer'],
    ['text that is no JSON', 'hello', 'Peer'],
  ])('names the peer from %s', (_case, text, name) => {
    expect(peerNameFromAnswer(text)).toBe(name);
  });

  const callbacks = () => ({
    onPeerHandshake: vi.fn<HostDialogCallbacks['onPeerHandshake']>(),
    onRenderUI: vi.fn<() => void>(),
    onAddAnother: vi.fn<() => void>(),
  });

  it.each([
    ['the pending offer', '3', '3'],
    ["the dialog's own connection when none is pending", undefined, '1'],
  ])('completes %s and offers another', async (_case, pending, target) => {
    state.pendingConnId = pending;
    confirmSpy.mockReturnValue(true);
    const cb = callbacks();
    const answer = JSON.stringify({ type: 'answer', connId: '1', sdp: 'x', display_name: 'Ann' });
    await completeWithAnswer(answer, '1', cb);
    expect(applyAnswer).toHaveBeenCalledWith(target, answer);
    expect(cb.onPeerHandshake).toHaveBeenCalledWith('Ann', target);
    expect(state.pendingConnId).toBeUndefined();
    expect(cb.onRenderUI).toHaveBeenCalled();
    expect(confirmSpy).toHaveBeenCalledWith('Ann connected! Add another peer?');
    expect(cb.onAddAnother).toHaveBeenCalledTimes(1);
  });

  it('alerts on an answer that does not apply and keeps the offer pending', async () => {
    state.pendingConnId = '1';
    applyAnswer.mockRejectedValue(new Error('bad sdp'));
    const cb = callbacks();
    await completeWithAnswer('junk', '1', cb);
    expect(alertSpy).toHaveBeenCalledWith('Invalid answer data');
    expect(cb.onPeerHandshake).not.toHaveBeenCalled();
    expect(state.pendingConnId).toBe('1');
  });
});

describe('join step', () => {
  const answered = { connId: '1', setId: 'set-h', code: '{"type":"answer","connId":"1"}', compact: 'a|1|YW5zd2Vy' };

  it('answers, shows the answer to send back, then opens the offered set', async () => {
    answerOffer.mockResolvedValue(answered);
    const onSetReceived = vi.fn();
    const onRenderUI = vi.fn();
    await joinWith(`http://127.0.0.1/#join=${encodeBase64Url(COMPACT_OFFER)}`, { onSetReceived, onRenderUI });
    expect(answerOffer).toHaveBeenCalledWith(COMPACT_OFFER, 'u-me', 'Me');
    expect($('.pairing-progress')).toBeNull();
    expect($('h3')?.textContent).toBe('Send Back');
    expect($<HTMLTextAreaElement>('#qr-ans-ta')?.value).toBe(answered.compact);
    expect($('#qr-ans-box svg')).not.toBeNull();
    expect(onSetReceived).toHaveBeenCalledWith('set-h');
    expect(onRenderUI).toHaveBeenCalled();
  });

  it('alerts "Failed to connect" when the offer cannot be answered', async () => {
    answerOffer.mockRejectedValue(new Error('not a code'));
    await joinWith('nonsense', { onSetReceived: vi.fn(), onRenderUI: vi.fn() });
    expect(alertSpy).toHaveBeenCalledWith('Failed to connect');
    expect(document.body.children).toHaveLength(0);
  });
});

describe('dialogs', () => {
  it('paste: empty Submit does nothing; Submit passes the trimmed text; Cancel passes nothing', () => {
    const submitted = vi.fn();
    showPasteDialog("Paste peer's answer:", submitted);
    $<HTMLTextAreaElement>('#paste-area')!.value = '  \n ';
    click('#paste-go');
    expect(submitted).not.toHaveBeenCalled();
    expect($('#paste-area')).not.toBeNull();
    $<HTMLTextAreaElement>('#paste-area')!.value = '  a|1|x \n';
    click('#paste-go');
    expect(submitted).toHaveBeenCalledWith('a|1|x');
    expect($('.dialog-overlay')).toBeNull();

    showPasteDialog('Again', submitted);
    click('#paste-cancel');
    expect($('.dialog-overlay')).toBeNull();
    expect(submitted).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['Cancel', () => click('#qr-scan-cancel')],
    ['the backdrop', () => click('.dialog-overlay')],
  ])('scan: %s stops the camera, closes and calls back', (_case, leave) => {
    const onResult = vi.fn();
    const onCancel = vi.fn();
    showScanDialog("Scan Host's QR Code", onResult, onCancel);
    expect($('.dialog-overlay')?.classList.contains('scan-overlay')).toBe(true);
    expect($('#qr-scan-box video')).not.toBeNull();
    leave();
    expect(scanner.stop).toHaveBeenCalled();
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(onResult).not.toHaveBeenCalled();
    expect($('.dialog-overlay')).toBeNull();
  });

  it('scan: a decoded text stops the camera and goes on', () => {
    const onResult = vi.fn();
    showScanDialog('Scan', onResult, vi.fn());
    scanner.onResult('a|1|x');
    expect(scanner.stop).toHaveBeenCalled();
    expect(onResult).toHaveBeenCalledWith('a|1|x');
    expect($('.dialog-overlay')).toBeNull();
  });

  it('scan: a browser that cannot scan says so and waits for Cancel', () => {
    scanner.start.mockImplementationOnce(() => {
      throw new Error('no camera interface');
    });
    const onCancel = vi.fn();
    showScanDialog('Scan', vi.fn(), onCancel);
    expect($('#qr-scan-msg')?.textContent).toBe('Scanner not supported');
    click('#qr-scan-cancel');
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['NotAllowedError', 'Camera access denied'],
    ['NotFoundError', 'Camera unavailable'],
  ])('scan: a camera %s is told and the dialog waits', (name, text) => {
    showScanDialog('Scan', vi.fn(), vi.fn());
    scanner.onError(Object.assign(new Error('x'), { name }));
    expect($('#qr-scan-msg')?.textContent).toBe(text);
    expect($('#qr-scan-msg')?.classList.contains('scan-problem')).toBe(true);
    expect($('.dialog-overlay')).not.toBeNull();
  });
});

describe('invite link at start-up and the cross-tab channel', () => {
  const answer = { connId: '1', setId: 'set-h', code: JSON.stringify({ type: 'answer', connId: '1', sdp: 'x' }), compact: 'a|1|eA' };

  it('answers the link, tells the other tabs and clears the address', async () => {
    openCrossTabChannel();
    const otherTab = new BroadcastChannel('roamlet-room');
    const heard = new Promise<unknown>((done) => otherTab.addEventListener('message', (e) => done((e as MessageEvent).data), { once: true }));
    answerOffer.mockResolvedValue(answer);
    history.replaceState(null, '', `/app#join=${encodeBase64Url(COMPACT_OFFER)}`);
    await answerInviteLink();
    expect(answerOffer).toHaveBeenCalledWith(COMPACT_OFFER, 'u-me', 'Me');
    expect(window._pendingJoinSet).toBe('set-h');
    expect(await heard).toEqual({ type: 'answer', answer: answer.code, connId: '1', name: 'Me' });
    expect($('h3')?.textContent).toBe('Connection Ready');
    expect(window.location.pathname + window.location.hash).toBe('/app');
    otherTab.close();
  });

  it('keeps the address and only logs when the link cannot be answered', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    answerOffer.mockRejectedValue(new Error('bad offer'));
    history.replaceState(null, '', `/app#join=${encodeBase64Url('junk')}`);
    await answerInviteLink();
    expect(logged).toHaveBeenCalledWith('join error:', expect.any(Error));
    expect(window.location.hash).toBe(`#join=${encodeBase64Url('junk')}`);
    expect(alertSpy).not.toHaveBeenCalled();
    logged.mockRestore();
  });

  it.each([
    ['another offer', { type: 'answer', answer: '{}', connId: '2', name: 'Ann' }],
    ['another type', { type: 'offer', answer: '{}', connId: '1', name: 'Ann' }],
    ['no answer text', { type: 'answer', connId: '1', name: 'Ann' }],
  ])('ignores a message for %s', async (_case, message) => {
    state.pendingConnId = '1';
    await completeFromOtherTab(message);
    expect(applyAnswer).not.toHaveBeenCalled();
    expect(state.pendingConnId).toBe('1');
  });

  it.each([
    ['its name', 'Ann', 'Ann'],
    ['"Peer" when unnamed', undefined, 'Peer'],
  ])('completes the pending offer and greets the peer by %s', async (_case, name, shown) => {
    state.pendingConnId = '1';
    await completeFromOtherTab({ type: 'answer', answer: answer.code, connId: '1', name });
    expect(applyAnswer).toHaveBeenCalledWith('1', answer.code);
    expect(onPeerHandshake).toHaveBeenCalledWith(shown, '1');
    expect(state.pendingConnId).toBeUndefined();
    expect(window._renderUI).toHaveBeenCalled();
    expect(confirmSpy).toHaveBeenCalledWith(`${shown} connected! Add another?`);
  });
});
