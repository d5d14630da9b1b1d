// The pin index off the page's thread: building clusters for tens of thousands of pins takes
// hundreds of milliseconds, which here never holds up input or painting.
import { answerIndexRequest, type IndexRequest } from './pin_index_requests';
import { PinIndex } from './pin_clusters';

const index = new PinIndex();
const scope = self as unknown as { onmessage: ((event: MessageEvent<IndexRequest>) => void) | null; postMessage: (message: unknown) => void };
const filter: { matching?: Set<string> } = {};

scope.onmessage = (event) => {
  const answer = answerIndexRequest(index, filter, event.data);
  if (answer) scope.postMessage(answer);
};
