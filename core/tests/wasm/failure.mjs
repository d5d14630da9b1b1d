// The tests' way to read a failure: the message of the Error a core operation throws.
import assert from 'node:assert/strict';

export const failure = (fn) => {
  try {
    fn();
  } catch (e) {
    assert.ok(e instanceof Error, 'failures are Error objects');
    return e.message;
  }
  return '(no failure)';
};
