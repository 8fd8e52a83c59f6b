/* Preloaded into the server by one test: SDL_net's start-up fails the way
   SDL_net reports a failure, with an error text of its own. */
int SDLNet_Init(void)
{
    return -1;
}

const char* SDL_GetError(void)
{
    return "no network in this test";
}
