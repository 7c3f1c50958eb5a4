// Runs `work` over `items` a few at a time, so that a long list never floods the engine with
// requests; answers the results in the items' order.
export async function inBatches<T, R>(items: T[], work: (item: T) => Promise<R>, parallel = 6): Promise<R[]> {
  const out: R[] = [];
  for (let i = 0; i < items.length; i += parallel) out.push(...(await Promise.all(items.slice(i, i + parallel).map(work))));
  return out;
}
